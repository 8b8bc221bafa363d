// Repository databases kept open between requests. Opening a database costs
// a connection, its PRAGMAs, a schema read and the table checks of the
// migration; the registry listing visits every repository's database on each
// call, so the handles of repositories on the home disk are kept here and
// handed out again while their file is the same file.
//
// "The same file" is the device and inode that the path names now: an entry
// holds a path descriptor (O_PATH) of its file, so while the entry exists its
// inode number cannot be given to another file, and a file removed, replaced
// or renamed away is never mistaken for its successor. A path descriptor can
// neither read nor lock, so closing it never drops a file lock that the
// process's connections hold. A stale entry is dropped when its path is
// looked up again. Handles stay valid for whoever holds them when their entry
// goes: a database closes after its last user.
//
// Each entry may also hold the repository's metadata row as last read,
// together with the state of the file at that moment (RepoDBFileState): a
// later caller that finds the file in the same state knows the row without
// reading the database.
//
// The number of entries is bounded; the registry listing raises the bound to
// the number of registered repositories (setRepoDBCacheWanted), so that a
// listing never evicts what it needs next.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fs/change_watch.h"
#include "models/repo_info.h"
#include "orm/db.h"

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

// The open handle of the database file at `db_path` when `now` (a stat of
// that path taken by the caller) still names the file it was opened on;
// nullptr otherwise (a stale entry is dropped). With `memo` given, it
// receives the entry's metadata memo (null when there is none).
std::shared_ptr<orm::DB> findCachedRepoDB(const std::string& db_path, const struct stat& now,
                                          std::shared_ptr<const RepoInfoMemo>* memo = nullptr);

// The memo of the kept handle of `db_path`, found by the path alone: for a
// caller whose memo's `watched` stamp still holds, so that the path names the
// file of the memo's state. null when there is none or the handle was closed.
std::shared_ptr<const RepoInfoMemo> findKeptRepoInfo(const std::string& db_path);

// Keeps `db`, opened and migrated on the file that `opened` (a stat of
// `db_path` taken after opening) describes. Beyond the bound the entry used
// most recently before it goes (see repo_db_cache.cc). Does nothing when the file cannot be held or
// is no longer the one described.
void cacheRepoDB(const std::string& db_path, const struct stat& opened,
                 std::shared_ptr<orm::DB> db);

// Attaches `memo` to the entry of `db_path` when that entry is still the one
// of the file `memo->state` identifies; otherwise does nothing.
void rememberRepoInfo(const std::string& db_path, std::shared_ptr<const RepoInfoMemo> memo);

// The memo of a database whose handle is not kept (an external repository:
// an open descriptor would keep its device busy), remembered by path alone;
// null when there is none. A memo stands only for the file its state names.
std::shared_ptr<const RepoInfoMemo> findUnkeptRepoInfo(const std::string& db_path);
void rememberUnkeptRepoInfo(const std::string& db_path, std::shared_ptr<const RepoInfoMemo> memo);

// Drops the entry of `db_path` (before its file is removed, say), releasing
// its descriptor once the handle's other users are done.
void forgetCachedRepoDB(const std::string& db_path);

// Raises the bound on entries to `entries` (never below the default of 32,
// and never above what the descriptor limit of the process allows: each
// kept database holds a few connections).
void setRepoDBCacheWanted(size_t entries);

// The current bound and the number of entries (for tests).
size_t repoDBCacheCapacity();
size_t repoDBCacheSize();
// Sets the bound and the most the descriptor limit allows to `entries`, as
// a low descriptor limit would (for tests).
void setRepoDBCacheLimitForTesting(size_t entries);

}  // namespace repository
