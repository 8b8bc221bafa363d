#include "repository/repo_state_cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>

#include "base/thread_annotations.h"
#include "base/unique_fd.h"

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
  base::UniqueFd pin;  // O_PATH: holds the inode, so its number is not reused
  std::shared_ptr<orm::DB> db;
  std::shared_ptr<const RepoInfoMemo> memo;
  std::list<std::string>::iterator order;  // position in the recency list
};

// What an erased entry held, dropped by the caller after unlocking (the
// last reference closes connections).
struct Released {
  std::shared_ptr<orm::DB> db;
  std::shared_ptr<const RepoInfoMemo> memo;
};

// The registry rows of one query, read in `order` while the file at
// `main.path` was in `main.state` (before and after the query alike).
struct RegistryMemo {
  MainDBFile main;
  std::string order;
  std::shared_ptr<const std::vector<models::Repository>> rows;
};

// What the binding check of a listing remembers per registry row: the check
// passed for these two UUIDs while the main database file was in this state
// (taken before the check's query).
struct BindingMemo {
  std::string global_uuid;  // trimmed
  std::string repo_uuid;    // trimmed
  MainDBFile main;
};

// The last watched examination of the main database file: its state holds
// while its stamp does.
struct WatchedExamination {
  MainDBFile file;
  fs::ChangeStamp stamp;
};

// A place with the row text and roots it was worked out from.
struct PlaceSlot {
  bool basic;
  bool internal;
  std::string root_path, device, db_file;
  PlaceRoots roots;
  std::shared_ptr<const RepoDBPlace> place;

  bool Matches(const models::Repository& repo, const PlaceRoots& now) const {
    return basic == repo.Basic && internal == repo.IsInternal && root_path == repo.RootPath &&
           device == repo.ExternalDeviceName && db_file == repo.DBFile &&
           roots.home_root == now.home_root && roots.media_root == now.media_root &&
           roots.basic_db_dir == now.basic_db_dir;
  }
};

bool SameFile(const MainDBFile& a, const MainDBFile& b) {
  return a.path == b.path && a.state == b.state;
}

// Memos of databases without a kept handle are small (one row each), so the
// bound is generous; past it the memos start over.
constexpr size_t kMaxUnkeptMemos = 4096;

}  // namespace

struct RepoStateCache::State {
  Released Erase(std::unordered_map<std::string, Entry>::iterator it) DS_REQUIRES(mu) {
    Released out{std::move(it->second.db), std::move(it->second.memo)};
    recency.erase(it->second.order);
    entries.erase(it);
    return out;
  }

  base::Mutex mu;
  // Kept handles by database path.
  size_t descriptor_bound DS_GUARDED_BY(mu) = DescriptorBound();
  size_t capacity DS_GUARDED_BY(mu) = kDefaultCachedRepoDBs;
  std::unordered_map<std::string, Entry> entries DS_GUARDED_BY(mu);
  std::list<std::string> recency DS_GUARDED_BY(mu);  // database paths, most recent first
  // Metadata rows of databases without a kept handle, by database path.
  std::unordered_map<std::string, std::shared_ptr<const RepoInfoMemo>> unkept DS_GUARDED_BY(mu);
  // The registry as last read, the binding checks passed by registry id, and
  // the last watched examination of the main database file. A memo is
  // immutable once made: a reader takes the pointer, a writer swaps in a new
  // one. Two listings that read at once may swap in turn; each memo stands
  // for its own state, so whichever stays is right for the file it names.
  std::shared_ptr<const RegistryMemo> registry DS_GUARDED_BY(mu);
  std::unordered_map<uint64_t, BindingMemo> bindings DS_GUARDED_BY(mu);
  std::shared_ptr<const WatchedExamination> main_examination DS_GUARDED_BY(mu);
  // The places worked out so far, by registry id.
  std::unordered_map<uint64_t, PlaceSlot> places DS_GUARDED_BY(mu);
};

RepoStateCache::RepoStateCache() : state_(std::make_unique<State>()) {}
RepoStateCache::~RepoStateCache() = default;

std::shared_ptr<orm::DB> RepoStateCache::FindHandle(const std::string& db_path,
                                                    const struct stat& now,
                                                    std::shared_ptr<const RepoInfoMemo>* memo) {
  if (memo != nullptr) memo->reset();
  std::shared_ptr<orm::DB> found;
  Released released;  // outside the lock
  base::MutexLock lock(&state_->mu);
  auto it = state_->entries.find(db_path);
  if (it == state_->entries.end()) return nullptr;
  Entry& e = it->second;
  if (e.dev == now.st_dev && e.ino == now.st_ino && !e.db->closed()) {
    state_->recency.splice(state_->recency.begin(), state_->recency, e.order);  // most recent first
    found = e.db;
    if (memo != nullptr) *memo = e.memo;
  } else {
    released = state_->Erase(it);
  }
  return found;
}

std::shared_ptr<const RepoInfoMemo> RepoStateCache::FindKeptMemo(const std::string& db_path) {
  base::MutexLock lock(&state_->mu);
  auto it = state_->entries.find(db_path);
  if (it == state_->entries.end() || it->second.db->closed()) return nullptr;
  state_->recency.splice(state_->recency.begin(), state_->recency, it->second.order);
  return it->second.memo;
}

void RepoStateCache::KeepHandle(const std::string& db_path, const struct stat& opened,
                                std::shared_ptr<orm::DB> db) {
  base::UniqueFd pin(::open(db_path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
  if (!pin.valid()) return;
  struct stat pinned;
  if (::fstat(pin.get(), &pinned) != 0 || pinned.st_dev != opened.st_dev ||
      pinned.st_ino != opened.st_ino || !S_ISREG(pinned.st_mode)) {
    return;
  }
  Released replaced, evicted;  // outside the lock
  base::MutexLock lock(&state_->mu);
  auto it = state_->entries.find(db_path);
  if (it != state_->entries.end()) replaced = state_->Erase(it);
  state_->recency.push_front(db_path);
  Entry e;
  e.dev = opened.st_dev;
  e.ino = opened.st_ino;
  e.pin = std::move(pin);
  e.db = std::move(db);
  e.order = state_->recency.begin();
  state_->entries.emplace(db_path, std::move(e));
  if (state_->entries.size() > state_->capacity) {
    // Beyond the bound (the descriptor limit keeps it below the number of
    // repositories) the entry used just before this one goes, not the least
    // recent: a listing walks every repository in the same order, and with
    // the least recent gone it would find none of its handles; so it finds
    // all but a few.
    evicted = state_->Erase(state_->entries.find(*std::next(state_->recency.begin())));
  }
}

void RepoStateCache::RememberKept(const std::string& db_path,
                                  std::shared_ptr<const RepoInfoMemo> memo) {
  std::shared_ptr<const RepoInfoMemo> previous;  // released outside the lock
  base::MutexLock lock(&state_->mu);
  auto it = state_->entries.find(db_path);
  if (it == state_->entries.end()) return;
  Entry& e = it->second;
  if (e.dev != memo->state.dev || e.ino != memo->state.ino) return;
  previous = std::exchange(e.memo, std::move(memo));
}

std::shared_ptr<const RepoInfoMemo> RepoStateCache::FindUnkeptMemo(const std::string& db_path) {
  base::MutexLock lock(&state_->mu);
  auto it = state_->unkept.find(db_path);
  return it == state_->unkept.end() ? nullptr : it->second;
}

void RepoStateCache::RememberUnkept(const std::string& db_path,
                                    std::shared_ptr<const RepoInfoMemo> memo) {
  std::unordered_map<std::string, std::shared_ptr<const RepoInfoMemo>> dropped;
  base::MutexLock lock(&state_->mu);
  if (state_->unkept.size() >= kMaxUnkeptMemos) dropped.swap(state_->unkept);
  state_->unkept[db_path] = std::move(memo);
}

void RepoStateCache::Forget(const std::string& db_path) {
  Released forgotten;
  std::shared_ptr<const RepoInfoMemo> unkept;
  base::MutexLock lock(&state_->mu);
  auto it = state_->entries.find(db_path);
  if (it != state_->entries.end()) forgotten = state_->Erase(it);
  if (auto memo = state_->unkept.find(db_path); memo != state_->unkept.end()) {
    unkept = std::move(memo->second);
    state_->unkept.erase(memo);
  }
}

void RepoStateCache::WantHandles(size_t entries) {
  base::MutexLock lock(&state_->mu);
  const size_t bound = std::min(std::max(entries, kDefaultCachedRepoDBs), state_->descriptor_bound);
  state_->capacity = std::max(state_->capacity, bound);
}

void RepoStateCache::LimitHandles(size_t entries) {
  base::MutexLock lock(&state_->mu);
  state_->descriptor_bound = state_->capacity = std::max<size_t>(entries, 2);
}

size_t RepoStateCache::HandleCapacity() {
  base::MutexLock lock(&state_->mu);
  return state_->capacity;
}

size_t RepoStateCache::HandleCount() {
  base::MutexLock lock(&state_->mu);
  return state_->entries.size();
}

std::shared_ptr<const std::vector<models::Repository>> RepoStateCache::FindRegistryRows(
    const MainDBFile& now, std::string_view order) {
  std::shared_ptr<const RegistryMemo> memo;
  {
    base::MutexLock lock(&state_->mu);
    memo = state_->registry;
  }
  if (!memo || memo->order != order || !SameFile(memo->main, now)) return nullptr;
  return memo->rows;
}

void RepoStateCache::RememberRegistryRows(
    const MainDBFile& read_in, std::string_view order,
    std::shared_ptr<const std::vector<models::Repository>> rows) {
  std::shared_ptr<const RegistryMemo> memo = std::make_shared<const RegistryMemo>(
      RegistryMemo{read_in, std::string(order), std::move(rows)});
  base::MutexLock lock(&state_->mu);
  state_->registry.swap(memo);  // the one replaced goes after the lock
}

bool RepoStateCache::BindingPassed(uint64_t id, std::string_view global_uuid,
                                   std::string_view repo_uuid, const MainDBFile& main) {
  base::MutexLock lock(&state_->mu);
  auto it = state_->bindings.find(id);
  return it != state_->bindings.end() && it->second.global_uuid == global_uuid &&
         it->second.repo_uuid == repo_uuid && SameFile(it->second.main, main);
}

void RepoStateCache::RememberBinding(uint64_t id, std::string_view global_uuid,
                                     std::string_view repo_uuid, const MainDBFile& main) {
  BindingMemo memo{std::string(global_uuid), std::string(repo_uuid), main};
  base::MutexLock lock(&state_->mu);
  state_->bindings[id] = std::move(memo);
}

std::optional<MainDBFile> RepoStateCache::FindMainExamination(const std::string& path) {
  std::shared_ptr<const WatchedExamination> last;
  {
    base::MutexLock lock(&state_->mu);
    last = state_->main_examination;
  }
  if (!last || last->file.path != path || !fs::Unchanged(last->stamp)) return std::nullopt;
  return last->file;
}

void RepoStateCache::RememberMainExamination(const MainDBFile& file, fs::ChangeStamp stamp) {
  std::shared_ptr<const WatchedExamination> examination =
      std::make_shared<const WatchedExamination>(WatchedExamination{file, std::move(stamp)});
  base::MutexLock lock(&state_->mu);
  state_->main_examination.swap(examination);  // the one replaced goes after the lock
}

RepoStateCache::FoundPlace RepoStateCache::FindPlace(const models::Repository& repo,
                                                     const PlaceRoots& roots) {
  base::MutexLock lock(&state_->mu);
  auto it = state_->places.find(repo.ID);
  if (it == state_->places.end() || !it->second.Matches(repo, roots)) return {};
  return {true, it->second.place};
}

void RepoStateCache::RememberPlace(const models::Repository& repo, const PlaceRoots& roots,
                                   std::shared_ptr<const RepoDBPlace> place) {
  PlaceSlot slot{repo.Basic,  repo.IsInternal, repo.RootPath,   repo.ExternalDeviceName,
                 repo.DBFile, roots,           std::move(place)};
  base::MutexLock lock(&state_->mu);
  std::swap(state_->places[repo.ID], slot);  // the one replaced goes after the lock
}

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

}  // namespace repository
