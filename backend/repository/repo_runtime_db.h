// Where a repository's files and database live, and how its database is
// opened. Every root and database path of a repository is resolved here;
// nothing else resolves roots on its own.
//
// Kinds of repository (models::Repository):
//   basic     Basic: the stored RootPath, an absolute path that must be the
//             home root or lie below it; database in basicRepoDBDir().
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

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "models/repository.h"
#include "orm/db.h"

namespace repository {

// The database file name of a repository without DBFile.
inline constexpr char kDefaultRepoDBFileName[] = "repo.db";

// The database of one repository, opened for one operation. The handle is
// shared (std::shared_ptr) between the request that opened it and the
// background workers it hands it to; it closes after its last user.
struct RepoScopedDB {
  std::shared_ptr<orm::DB> db;
  std::string root;     // absolute repository root
  std::string db_path;  // absolute database file path
};

// The directory of the basic repository's database: settings VarDir()
// ("/kvbapp/var") until start-up sets it from -db. Process-wide; set once at
// start (and by tests) before requests run.
std::string basicRepoDBDir();
void setBasicRepoDBDir(std::string dir);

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
base::StatusOr<RepoDBPath> resolveRepoDBPath(const models::Repository& repo);

// Resolves as resolveRepoDBPath, creates the database directory (0755) and a
// missing database file (0644, the process umask applies), opens it and
// migrates RepoInfo then RepoISO. Errors besides resolveRepoDBPath's:
// "prepare repo db directory failed: ", "stat repo db file failed: ",
// "repo db file is not a regular file" (an existing database path that is a
// directory, FIFO, ... or a link resolving out of its directory: "db file out
// of boundary"), "create repo db file failed: ", "close repo db file failed: ",
// "open repo db failed: ", "migrate repo tables failed: " (each with the
// cause). Nothing stays open on failure; a created empty file stays.
base::StatusOr<RepoScopedDB> openRepoScopedDB(const models::Repository& repo);

}  // namespace repository
