// Where a repository's files and database live, and how its database is
// opened. Every root and database path of a repository is resolved here;
// nothing else resolves roots on its own.
//
// Kinds of repository (models::Repository):
//   basic     Basic: the stored RootPath, an absolute path that must be the
//             home root or lie below it; database in the registry's
//             BasicDBDir().
//   internal  !Basic && IsInternal: home root joined with the normalized
//             RootPath ("/" is the home root itself); database in the root.
//   external  !Basic && !IsInternal: media root / device name / RootPath;
//             database in the root.
// Every root must stay within its boundary (home root, media root) both
// lexically and with its symbolic links resolved (for an external root: the
// device directory), and must exist as a directory. The database file name is
// the last element of the trimmed DBFile, "repo.db" when empty.
//
// All errors are kInvalid, kNotFound or kIO values with the texts below; the
// callers wrap them ("prepare repo db failed: ...").
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"
#include "fs/change_watch.h"
#include "models/repository.h"
#include "orm/db.h"

namespace repository {

class Registry;

// The database file name of a repository without DBFile.
inline constexpr char kDefaultRepoDBFileName[] = "repo.db";

// A repository's database handle with the root and database path it was
// opened for. The handle of a repository on the home disk is kept open
// between requests (the registry's cache, repository/repo_state_cache.h) and handed out again while
// its file is the same file; it is shared (std::shared_ptr) by every request
// and background worker holding it and closes after its last user.
struct RepoDatabase {
  std::shared_ptr<orm::DB> db;
  std::string root;     // absolute repository root
  std::string db_path;  // absolute database file path
};

// The root of the basic repository: the home root.
std::string deriveBasicRepoRootPath();

// The directory of the main database file, absolute and clean. Errors:
// "discshelf db path is required" (blank), or the working directory's
// failure for a relative path.
base::StatusOr<std::string> deriveBasicRepoDBDir(std::string_view main_db_path);

// The basic repository's root from its stored RootPath. Errors:
// "basic repo root_path required", "basic repo root_path must be absolute",
// "basic repo root out of boundary" (not the home root or below it,
// lexically or with links resolved), "basic repo root not found",
// "stat basic repo root failed: <cause>", "basic repo root is not a directory".
base::StatusOr<std::string> resolveBasicRepoRootAbs(std::string_view stored_root);

// Absolute root of a repository, checked against its boundary; creates
// nothing. Errors besides the basic ones: "invalid external device: <cause>",
// "invalid repo root_path: <cause>", "repo root out of boundary" (lexically
// or with links resolved), "repo root not found", "stat repo root failed:
// <cause>", "repo root is not a directory".
base::StatusOr<std::string> resolveRepoRootAbs(const models::Repository& repo);

// The database file name of a repository: the last path element of the
// trimmed DBFile, kDefaultRepoDBFileName when that is empty.
std::string repoDBFileName(const models::Repository& repo);

struct RepoDBPath {
  std::string root;
  std::string db_path;
};
// Root and database path; creates and opens nothing. Adds "db file out of
// boundary" (the file name leaves its directory, as a DBFile of "..").
base::StatusOr<RepoDBPath> resolveRepoDBPath(const Registry& registry,
                                             const models::Repository& repo);

// How openRepoScopedDB treats the place of a bound repository: one that is
// not basic and whose registry row carries a repo_uuid (the registry takes
// it when the repository is registered, or from its first database). Such a
// place is the repository's only while the database found there is its
// own: a volume put in the place of its device, or a folder put in the
// place of its root, that holds no database or another one is no place of
// the repository, and nothing is created or written there. A repository
// that is not bound, and the basic repository (its database lies in the
// service's own folder), are opened as kFirst.
enum class RepoDBOpening {
  // The database must be there and its metadata row name the registry
  // row's uuid (both trimmed); anything else is kNotFound "repo root not
  // found". The catalogue's operations.
  kOwn,
  // The database must be there with a metadata row, whoever's it is: the
  // caller checks the binding (repository/repo_bootstrap.h), which answers
  // a foreign uuid as the conflict it is. A missing database or metadata
  // row is kNotFound "repo root not found".
  kBinding,
  // A missing database is created: the first database of a repository
  // being registered, or moved to a new place.
  kFirst,
};

// Resolves as resolveRepoDBPath and hands out the kept handle while the
// database file is the file it was opened on; otherwise creates the database
// directory (0755) and a missing database file (0644, the process umask
// applies), opens it, migrates RepoInfo then RepoISO and, for a repository on
// the home disk (basic or internal), keeps the handle. Errors besides resolveRepoDBPath's:
// "prepare repo db directory failed: ", "stat repo db file failed: ",
// "repo db file is not a regular file" (an existing database path that is a
// directory, FIFO, ... or a link resolving out of its directory: "db file out
// of boundary"), "create repo db file failed: ", "close repo db file failed: ",
// "open repo db failed: ", "migrate repo tables failed: " (each with the
// cause). Nothing stays open on failure; a created empty file stays. A bound
// repository's place is checked as `opening` says, before anything is
// created or migrated.
base::StatusOr<RepoDatabase> openRepoScopedDB(Registry& registry, const models::Repository& repo,
                                              RepoDBOpening opening = RepoDBOpening::kOwn);

// openRepoScopedDB on a root and database path that resolveRepoDBPath (or a
// RepoDBLocator) gave for `repo`: the steps after the resolution, with their
// errors.
base::StatusOr<RepoDatabase> openRepoScopedDBAt(Registry& registry, const models::Repository& repo,
                                                RepoDBPath paths,
                                                RepoDBOpening opening = RepoDBOpening::kOwn);

// Where a repository's database lies as far as the text of its registry row
// tells: the lexical steps of resolveRepoDBPath, worked out once per row
// content and kept (they touch no file).
struct RepoDBPlace {
  RepoDBPath paths;
  std::string file_name;     // the last element of paths.db_path
  std::string journal_name;  // file_name + "-journal"
  std::string storage;       // the directory the root must stay beneath
  std::string root_rel;      // the root relative to `storage` ("." for itself)
  bool basic = false;        // the database lies in the basic repository's folder
};

// Starts watching what the location of a database at `place` depends on
// (fs/change_watch.h): the database file, its journal's name beside it, and
// the directories on the way to it and to the root. nullopt when that cannot
// be watched.
std::optional<fs::ChangeStamp> watchRepoDBPlace(const RepoDBPlace& place);

// A repository database as a RepoDBLocator found it: the root and database
// path that resolveRepoDBPath gives, the database an existing regular file
// named directly in its directory (no link), that directory held open as a
// path descriptor, and the file's status. Used while its locator lives.
class LocatedRepoDB {
 public:
  LocatedRepoDB() = default;
  LocatedRepoDB(LocatedRepoDB&& other) noexcept = default;
  LocatedRepoDB& operator=(LocatedRepoDB&& other) noexcept = default;

  const RepoDBPath& paths() const { return place_->paths; }
  const std::string& db_path() const { return place_->paths.db_path; }
  struct stat st = {};  // of the database file, taken through the directory

  // Whether a rollback journal with content lies beside the database (a
  // writer at work, or one that died): its state is then in doubt. Also
  // true when that cannot be told.
  bool JournalPresent() const;

  // Reads the database's first `size` bytes where no handle on it is kept
  // (an external repository): the file is opened through its directory's
  // descriptor by the database library's own file layer, whose closing
  // keeps the file locks the process's connections hold, and is closed
  // again. False when that fails or the name no longer names the file `st`
  // describes, unchanged.
  bool ReadStart(unsigned char* buf, int size) const;

 private:
  friend class RepoDBLocator;
  std::shared_ptr<const RepoDBPlace> place_;
  int dir_fd_ = -1;  // owned_fd_'s, or else the locator's, which outlives it
  base::UniqueFd owned_fd_;
};

// Resolves the roots and database paths of many repositories, for one
// listing: every storage root (home root, device directory) and the basic
// repository's database directory is opened once, and each repository's root
// is then reached below its storage root with one openat2 that refuses to
// leave it (RESOLVE_BENEATH), which is what the boundary check with links
// resolved demands. Not for use by several threads at once.
class RepoDBLocator {
 public:
  // Over `registry`'s places and cache; `registry` outlives the locator.
  explicit RepoDBLocator(Registry& registry);
  RepoDBLocator(const RepoDBLocator&) = delete;
  RepoDBLocator& operator=(const RepoDBLocator&) = delete;

  // The repository's database when every step takes the plain way: the
  // location valid, the root reached beneath its storage root, the database
  // file present as a regular file. nullopt otherwise, including for every
  // case that openRepoScopedDB would answer with an error or would have to
  // create something for; the caller then takes openRepoScopedDB, which
  // gives the exact answer.
  std::optional<LocatedRepoDB> Locate(const models::Repository& repo);

  // The lexical place of the repository's database, as Locate starts from;
  // touches no file. nullptr where Locate gives nullopt for the row's text.
  std::shared_ptr<const RepoDBPlace> PlaceOf(const models::Repository& repo);

 private:
  int DirectoryFD(const std::string& dir);

  Registry& registry_;
  std::string home_root_;
  std::string media_root_;
  // Storage roots and directories; -1 where one could not be opened.
  std::vector<std::pair<std::string, base::UniqueFd>> opened_;
};

}  // namespace repository
