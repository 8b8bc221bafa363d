#include "repository/repo_db_cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace repository {
namespace {

// The bound without a listing's wish: each open database keeps a few pooled
// connections (descriptors) of its own.
constexpr size_t kDefaultCachedRepoDBs = 32;
// Descriptors counted per kept database when the bound is raised: its pin, a
// connection or two and a journal while it writes.
constexpr size_t kDescriptorsPerEntry = 4;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The largest bound the descriptor limit leaves room for: a quarter of the
// limit for kept databases, the rest for connections, files and sockets.
size_t DescriptorBound() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return kDefaultCachedRepoDBs * 64;
  }
  return std::max(kDefaultCachedRepoDBs,
                  static_cast<size_t>(lim.rlim_cur) / (4 * kDescriptorsPerEntry));
}

struct Entry {
  dev_t dev = 0;
  ino_t ino = 0;
  int pin_fd = -1;  // O_PATH: holds the inode, so its number is not reused
  std::shared_ptr<orm::DB> db;
  std::shared_ptr<const RepoInfoMemo> memo;
  std::list<std::string>::iterator order;  // position in the recency list
};

class RepoDBCache {
 public:
  ~RepoDBCache() {
    for (auto& [path, e] : entries_) ::close(e.pin_fd);
  }

  std::shared_ptr<orm::DB> Find(const std::string& db_path, const struct stat& now,
                                std::shared_ptr<const RepoInfoMemo>* memo) {
    std::shared_ptr<orm::DB> found;
    Released released;  // outside the lock
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = entries_.find(db_path);
      if (it == entries_.end()) return nullptr;
      Entry& e = it->second;
      if (e.dev == now.st_dev && e.ino == now.st_ino && !e.db->closed()) {
        recency_.splice(recency_.begin(), recency_, e.order);  // most recent first
        found = e.db;
        if (memo != nullptr) *memo = e.memo;
      } else {
        released = Erase(it);
      }
    }
    return found;
  }

  std::shared_ptr<const RepoInfoMemo> FindMemo(const std::string& db_path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(db_path);
    if (it == entries_.end() || it->second.db->closed()) return nullptr;
    recency_.splice(recency_.begin(), recency_, it->second.order);  // most recent first
    return it->second.memo;
  }

  void Put(const std::string& db_path, const struct stat& opened, std::shared_ptr<orm::DB> db) {
    const int fd = ::open(db_path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat pinned;
    if (::fstat(fd, &pinned) != 0 || pinned.st_dev != opened.st_dev ||
        pinned.st_ino != opened.st_ino || !S_ISREG(pinned.st_mode)) {
      ::close(fd);
      return;
    }
    Released replaced, evicted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = entries_.find(db_path);
      if (it != entries_.end()) replaced = Erase(it);
      recency_.push_front(db_path);
      Entry e;
      e.dev = opened.st_dev;
      e.ino = opened.st_ino;
      e.pin_fd = fd;
      e.db = std::move(db);
      e.order = recency_.begin();
      entries_.emplace(db_path, std::move(e));
      if (entries_.size() > capacity_) {
        // Beyond the bound (the descriptor limit keeps it below the number
        // of repositories) the entry used just before this one goes, not the
        // least recent: a listing walks every repository in the same order,
        // and with the least recent gone it would find none of its handles;
        // so it finds all but a few.
        evicted = Erase(entries_.find(*std::next(recency_.begin())));
      }
    }
  }

  void Remember(const std::string& db_path, std::shared_ptr<const RepoInfoMemo> memo) {
    std::shared_ptr<const RepoInfoMemo> previous;  // released outside the lock
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(db_path);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    if (e.dev != memo->state.dev || e.ino != memo->state.ino) return;
    previous = std::exchange(e.memo, std::move(memo));
  }

  void Forget(const std::string& db_path) {
    Released forgotten;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(db_path);
    if (it != entries_.end()) forgotten = Erase(it);
  }

  void Want(size_t entries) {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t bound = std::min(std::max(entries, kDefaultCachedRepoDBs), descriptor_bound_);
    capacity_ = std::max(capacity_, bound);
  }

  void Limit(size_t entries) {
    std::lock_guard<std::mutex> lock(mu_);
    descriptor_bound_ = capacity_ = std::max<size_t>(entries, 2);
  }

  size_t Capacity() {
    std::lock_guard<std::mutex> lock(mu_);
    return capacity_;
  }

  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  // What an erased entry held, dropped by the caller after unlocking (the
  // last reference closes connections).
  struct Released {
    std::shared_ptr<orm::DB> db;
    std::shared_ptr<const RepoInfoMemo> memo;
  };

  Released Erase(std::unordered_map<std::string, Entry>::iterator it) {
    Released out{std::move(it->second.db), std::move(it->second.memo)};
    ::close(it->second.pin_fd);
    recency_.erase(it->second.order);
    entries_.erase(it);
    return out;
  }

  std::mutex mu_;
  size_t descriptor_bound_ = DescriptorBound();
  size_t capacity_ = kDefaultCachedRepoDBs;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recency_;  // database paths, most recently used first
};

// Memos of databases without a kept handle. Small (one row each), so the
// bound is generous; past it the memos start over.
class UnkeptMemos {
 public:
  std::shared_ptr<const RepoInfoMemo> Find(const std::string& db_path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = memos_.find(db_path);
    return it == memos_.end() ? nullptr : it->second;
  }

  void Put(const std::string& db_path, std::shared_ptr<const RepoInfoMemo> memo) {
    std::unordered_map<std::string, std::shared_ptr<const RepoInfoMemo>> dropped;
    std::lock_guard<std::mutex> lock(mu_);
    if (memos_.size() >= kMaxUnkeptMemos) dropped.swap(memos_);
    memos_[db_path] = std::move(memo);
  }

  void Forget(const std::string& db_path) {
    std::lock_guard<std::mutex> lock(mu_);
    memos_.erase(db_path);
  }

 private:
  static constexpr size_t kMaxUnkeptMemos = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const RepoInfoMemo>> memos_;
};

UnkeptMemos& Unkept() {
  static UnkeptMemos* memos = new UnkeptMemos();  // lives to the end of the process
  return *memos;
}

RepoDBCache& Cache() {
  static RepoDBCache* cache = new RepoDBCache();  // lives to the end of the process
  return *cache;
}

}  // namespace

bool RepoDBFileState::operator==(const RepoDBFileState& other) const {
  return dev == other.dev && ino == other.ino && size == other.size &&
         SameTime(ctime, other.ctime) && SameTime(mtime, other.mtime) &&
         std::memcmp(header, other.header, sizeof(header)) == 0;
}

bool repoDBHeaderTracksWrites(const unsigned char (&header)[kRepoDBHeaderSize]) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0) return false;
  return header[18] != 2 && header[19] != 2;
}

std::shared_ptr<orm::DB> findCachedRepoDB(const std::string& db_path, const struct stat& now,
                                          std::shared_ptr<const RepoInfoMemo>* memo) {
  if (memo != nullptr) memo->reset();
  return Cache().Find(db_path, now, memo);
}

std::shared_ptr<const RepoInfoMemo> findKeptRepoInfo(const std::string& db_path) {
  return Cache().FindMemo(db_path);
}

void cacheRepoDB(const std::string& db_path, const struct stat& opened,
                 std::shared_ptr<orm::DB> db) {
  Cache().Put(db_path, opened, std::move(db));
}

void rememberRepoInfo(const std::string& db_path, std::shared_ptr<const RepoInfoMemo> memo) {
  if (memo) Cache().Remember(db_path, std::move(memo));
}

std::shared_ptr<const RepoInfoMemo> findUnkeptRepoInfo(const std::string& db_path) {
  return Unkept().Find(db_path);
}

void rememberUnkeptRepoInfo(const std::string& db_path, std::shared_ptr<const RepoInfoMemo> memo) {
  if (memo) Unkept().Put(db_path, std::move(memo));
}

void forgetCachedRepoDB(const std::string& db_path) {
  Cache().Forget(db_path);
  Unkept().Forget(db_path);
}

void setRepoDBCacheWanted(size_t entries) { Cache().Want(entries); }

size_t repoDBCacheCapacity() { return Cache().Capacity(); }

size_t repoDBCacheSize() { return Cache().Size(); }

void setRepoDBCacheLimitForTesting(size_t entries) { Cache().Limit(entries); }

}  // namespace repository
