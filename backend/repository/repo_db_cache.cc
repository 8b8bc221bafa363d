#include "repository/repo_db_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

namespace repository {
namespace {

// Each open database keeps a few pooled connections (descriptors) of its
// own; the bound keeps the total far below the descriptor limit.
constexpr size_t kMaxCachedRepoDBs = 32;

struct Entry {
  std::string db_path;
  dev_t dev = 0;
  ino_t ino = 0;
  int pin_fd = -1;  // holds the inode, so its number is not reused
  std::shared_ptr<orm::DB> db;
};

class RepoDBCache {
 public:
  ~RepoDBCache() {
    for (Entry& e : entries_) ::close(e.pin_fd);
  }

  std::shared_ptr<orm::DB> Find(const std::string& db_path, const struct stat& now) {
    std::shared_ptr<orm::DB> found;
    std::shared_ptr<orm::DB> stale;  // released outside the lock
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = Locate(db_path);
      if (it == entries_.end()) return nullptr;
      if (it->dev == now.st_dev && it->ino == now.st_ino && !it->db->closed()) {
        entries_.splice(entries_.begin(), entries_, it);  // most recent first
        found = it->db;
      } else {
        stale = Erase(it);
      }
    }
    return found;
  }

  void Put(const std::string& db_path, const struct stat& opened, std::shared_ptr<orm::DB> db) {
    const int fd = ::open(db_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat pinned;
    if (::fstat(fd, &pinned) != 0 || pinned.st_dev != opened.st_dev ||
        pinned.st_ino != opened.st_ino) {
      ::close(fd);
      return;
    }
    std::shared_ptr<orm::DB> replaced, evicted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = Locate(db_path);
      if (it != entries_.end()) replaced = Erase(it);
      entries_.push_front(Entry{db_path, opened.st_dev, opened.st_ino, fd, std::move(db)});
      if (entries_.size() > kMaxCachedRepoDBs) evicted = Erase(std::prev(entries_.end()));
    }
  }

  void Forget(const std::string& db_path) {
    std::shared_ptr<orm::DB> forgotten;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = Locate(db_path);
    if (it != entries_.end()) forgotten = Erase(it);
  }

 private:
  std::list<Entry>::iterator Locate(const std::string& db_path) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->db_path == db_path) return it;
    }
    return entries_.end();
  }

  // Removes the entry; gives its handle so that the caller drops it after
  // unlocking (the last reference closes connections).
  std::shared_ptr<orm::DB> Erase(std::list<Entry>::iterator it) {
    std::shared_ptr<orm::DB> db = std::move(it->db);
    ::close(it->pin_fd);
    entries_.erase(it);
    return db;
  }

  std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
};

RepoDBCache& Cache() {
  static RepoDBCache* cache = new RepoDBCache();  // lives to the end of the process
  return *cache;
}

}  // namespace

std::shared_ptr<orm::DB> findCachedRepoDB(const std::string& db_path, const struct stat& now) {
  return Cache().Find(db_path, now);
}

void cacheRepoDB(const std::string& db_path, const struct stat& opened,
                 std::shared_ptr<orm::DB> db) {
  Cache().Put(db_path, opened, std::move(db));
}

void forgetCachedRepoDB(const std::string& db_path) { Cache().Forget(db_path); }

}  // namespace repository
