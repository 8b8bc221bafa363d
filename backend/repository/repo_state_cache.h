// The one cache of repository state, and the stamps it compares.
//
// Opening a database costs a connection, its PRAGMAs, a schema read and the
// table checks of the migration, and the registry listing visits the
// registry and every repository's database on each call: so the handles of
// repositories on the home disk are kept, and what the registry and the
// metadata rows said is remembered, while the files they came from are
// provably the same.
//
// "The same file" for a kept handle is the device and inode that the path
// names now: an entry holds a path descriptor (O_PATH) of its file, so while
// the entry exists its inode number cannot be given to another file, and a
// file removed, replaced or renamed away is never mistaken for its
// successor. A path descriptor can neither read nor lock, so closing it never
// drops a file lock that the process's connections hold. Handles stay valid
// for whoever holds them when their entry goes: a database closes after its
// last user.
//
// The number of kept handles is bounded; the registry listing raises the
// bound to the number of registered repositories (setRepoDBCacheWanted), so
// that a listing never evicts what it needs next.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/change_watch.h"
#include "models/repo_info.h"
#include "models/repository.h"
#include "orm/db.h"
#include "repository/repo_runtime_db.h"

namespace repository {

// The length of the database header that a file state carries.
inline constexpr int kRepoDBHeaderSize = 100;

// What tells whether a database file changed: its identity (device, inode),
// size, change and modification times (an in-place copy over the file
// changes them even where size and header stay), and its 100-byte header,
// whose change counter every committed write of a rollback-journal database
// increments.
struct RepoDBFileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec ctime = {};
  struct timespec mtime = {};
  unsigned char header[kRepoDBHeaderSize] = {};

  bool operator==(const RepoDBFileState& other) const;
};

// The main database file as a reader of the registry found it: its path and
// its state (repository/main_db_file.h examines it).
struct MainDBFile {
  std::string path;
  RepoDBFileState state;
};

// Whether a database header read from a file may be trusted to change with
// every committed write: the SQLite magic text, and not the WAL format
// (bytes 18 and 19 equal 2), in which the change counter is not kept in step
// with the data.
bool repoDBHeaderTracksWrites(const unsigned char (&header)[kRepoDBHeaderSize]);

// A metadata row as read from the database while the file was in `state`
// (taken before the read), after an ensure with the registry basic flag
// `registry_basic` that wrote nothing.
struct RepoInfoMemo {
  RepoDBFileState state;
  bool registry_basic = false;
  models::RepoInfo info;
  // Taken before the location and the state were examined, when the place
  // could be watched: while it holds, the location resolves as it did and
  // the file is in `state`, without a look at either.
  std::optional<fs::ChangeStamp> watched;
};

// The places of repositories' databases as far as the text of their
// registry rows tells (RepoDBLocator::PlaceOf): what the text was read with.
struct PlaceRoots {
  std::string home_root;
  std::string media_root;
  std::string basic_db_dir;
};

// The one cache of repository state. Every entry is stamped with what it
// was derived from, and the one rule is: an entry is handed out only to a
// caller whose stamp, taken now, equals the entry's; otherwise it is stale
// and is dropped or replaced. The stamps are
//   what the registry tells     the main database file's state (MainDBFile):
//   (its rows, a passed         every commit moves its header's change
//   binding check)              counter, a file replaced changes identity
//   what a repository's         that file's identity (a kept handle) or its
//   database tells (its         state (RepoDBFileState, for the metadata row)
//   handle, metadata row)
//   where a repository lies     the text of its registry row and the roots
// A watched stamp (fs/change_watch.h) taken before a file was examined
// stands for that examination while it holds, without a look at the file.
// One mutex guards every entry. Under it nothing waits and no other lock is
// taken but a handle's own state (orm::DB::closed); what an entry drops is
// released after it.
class RepoStateCache {
 public:
  RepoStateCache();
  ~RepoStateCache();
  RepoStateCache(const RepoStateCache&) = delete;
  RepoStateCache& operator=(const RepoStateCache&) = delete;

  // The open handle of the database file at `db_path` when `now` (a stat of
  // that path taken by the caller) still names the file it was opened on;
  // nullptr otherwise (a stale entry is dropped). With `memo` given, it
  // receives the entry's metadata memo (null when there is none).
  std::shared_ptr<orm::DB> FindHandle(const std::string& db_path, const struct stat& now,
                                      std::shared_ptr<const RepoInfoMemo>* memo = nullptr);
  // The memo of the kept handle of `db_path`, found by the path alone: for a
  // caller whose memo's `watched` stamp still holds, so that the path names
  // the file of the memo's state. null when there is none or the handle was
  // closed.
  std::shared_ptr<const RepoInfoMemo> FindKeptMemo(const std::string& db_path);
  // Keeps `db`, opened and migrated on the file that `opened` (a stat of
  // `db_path` taken after opening) describes. Beyond the bound the entry used
  // most recently before it goes (see repo_state_cache.cc). Does nothing when
  // the file cannot be held or is no longer the one described.
  void KeepHandle(const std::string& db_path, const struct stat& opened,
                  std::shared_ptr<orm::DB> db);
  // Attaches `memo` to the entry of `db_path` when that entry is still the
  // one of the file `memo->state` identifies; otherwise does nothing.
  void RememberKept(const std::string& db_path, std::shared_ptr<const RepoInfoMemo> memo);
  // The memo of a database whose handle is not kept (an external repository:
  // an open descriptor would keep its device busy), remembered by path alone;
  // null when there is none. A memo stands only for the file its state names.
  std::shared_ptr<const RepoInfoMemo> FindUnkeptMemo(const std::string& db_path);
  void RememberUnkept(const std::string& db_path, std::shared_ptr<const RepoInfoMemo> memo);
  // Drops the handle and memos of `db_path` (before its file is removed,
  // say), releasing its descriptor once the handle's other users are done.
  void Forget(const std::string& db_path);
  // Raises the bound on kept handles to `entries` (never below the default
  // of 32, and never above what the descriptor limit of the process allows:
  // each kept database holds a few connections).
  void WantHandles(size_t entries);
  // The current bound and the number of kept handles.
  size_t HandleCapacity();
  size_t HandleCount();
  // Sets the bound and the most the descriptor limit allows to `entries`, as
  // a low descriptor limit would (for tests).
  void LimitHandles(size_t entries);

  // The registry rows read in `order` while the main database file was in
  // `now`'s state; null when none are remembered for it.
  std::shared_ptr<const std::vector<models::Repository>> FindRegistryRows(const MainDBFile& now,
                                                                          std::string_view order);
  // Remembers `rows`, read in `order` with the file in `read_in`'s state
  // before and after the query: the last list read is the one kept.
  void RememberRegistryRows(const MainDBFile& read_in, std::string_view order,
                            std::shared_ptr<const std::vector<models::Repository>> rows);

  // Whether the binding check of registry row `id` passed for these two
  // trimmed uuids with the main database file in `main`'s state.
  bool BindingPassed(uint64_t id, std::string_view global_uuid, std::string_view repo_uuid,
                     const MainDBFile& main);
  void RememberBinding(uint64_t id, std::string_view global_uuid, std::string_view repo_uuid,
                       const MainDBFile& main);

  // The last watched examination of the main database file at `path` while
  // its stamp holds; nullopt otherwise.
  std::optional<MainDBFile> FindMainExamination(const std::string& path);
  void RememberMainExamination(const MainDBFile& file, fs::ChangeStamp stamp);

  // The place of `repo` worked out from the same row text and roots; found
  // is false when there is none (a null place is a place worked out as none).
  struct FoundPlace {
    bool found = false;
    std::shared_ptr<const RepoDBPlace> place;
  };
  FoundPlace FindPlace(const models::Repository& repo, const PlaceRoots& roots);
  void RememberPlace(const models::Repository& repo, const PlaceRoots& roots,
                     std::shared_ptr<const RepoDBPlace> place);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace repository
