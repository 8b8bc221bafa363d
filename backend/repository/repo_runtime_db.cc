#include "repository/repo_runtime_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "repository/file_errors.h"
#include "repository/make_dirs.h"
#include "repository/repo_db_cache.h"
#include "repository/repo_path.h"
#include "repository/safe_file.h"
#include "settings/settings.h"

namespace repository {
namespace {

std::mutex& BasicDirMu() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string>& BasicDirValue() {
  static std::optional<std::string> value;
  return value;
}

std::string SlashesAndTrim(std::string_view value) {
  std::string s(value);
  std::replace(s.begin(), s.end(), '\\', '/');
  return base::TrimUnicodeSpace(s);
}

// The status of an existing root: not found, stat failure, not a directory.
// `prefix` is "basic repo root" or "repo root".
base::Status CheckRootDirectory(const std::string& root, const std::string& prefix) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return base::NotFoundError(prefix + " not found");
    return pathError("stat", root, err).Wrap("stat " + prefix + " failed");
  }
  if (!S_ISDIR(st.st_mode)) return base::InvalidError(prefix + " is not a directory");
  return base::Status::Ok();
}

// The boundary test with links resolved, after CheckRootDirectory passed.
base::Status CheckResolvedBoundary(const std::string& storage_root, const std::string& root,
                                   const std::string& prefix) {
  auto within = isResolvedPathWithinRoot(storage_root, root);
  if (!within.ok()) return within.status().Wrap("stat " + prefix + " failed");
  if (!*within) return base::InvalidError(prefix + " out of boundary");
  return base::Status::Ok();
}

}  // namespace

std::string basicRepoDBDir() {
  std::lock_guard<std::mutex> lock(BasicDirMu());
  if (BasicDirValue().has_value()) return *BasicDirValue();
  return settings::Get().VarDir();
}

void setBasicRepoDBDir(std::string dir) {
  std::lock_guard<std::mutex> lock(BasicDirMu());
  BasicDirValue() = std::move(dir);
}

std::string deriveBasicRepoRootPath() { return settings::Get().HomeRoot(); }

base::StatusOr<std::string> deriveBasicRepoDBDir(std::string_view main_db_path) {
  const std::string trimmed = base::TrimUnicodeSpace(main_db_path);
  if (trimmed.empty()) return base::InvalidError("discshelf db path is required");
  ASSIGN_OR_RETURN(std::string abs, absolutePath(trimmed));
  return base::Dir(abs);
}

base::StatusOr<std::string> resolveBasicRepoRootAbs(std::string_view stored_root) {
  const std::string s = SlashesAndTrim(stored_root);
  if (s.empty()) return base::InvalidError("basic repo root_path required");
  const std::string root = base::Clean(s);
  if (!base::IsAbs(root)) return base::InvalidError("basic repo root_path must be absolute");
  // The basic repository covers the home files and nothing else: a stored
  // root of "/" or of another tree must not point the service at the host.
  const std::string home = settings::Get().HomeRoot();
  if (!isPathWithinRoot(home, root)) return base::InvalidError("basic repo root out of boundary");
  RETURN_IF_ERROR(CheckRootDirectory(root, "basic repo root"));
  RETURN_IF_ERROR(CheckResolvedBoundary(home, root, "basic repo root"));
  return root;
}

base::StatusOr<std::string> resolveRepoRootAbs(const models::Repository& repo) {
  if (repo.Basic) return resolveBasicRepoRootAbs(repo.RootPath);
  const settings::Settings& s = settings::Get();
  std::string base_dir;
  std::string boundary;
  if (repo.IsInternal) {
    base_dir = s.HomeRoot();
    boundary = base_dir;
  } else {
    auto device = normalizeExternalDeviceName(repo.ExternalDeviceName);
    if (!device.ok()) return device.status().Wrap("invalid external device");
    boundary = s.MediaRoot();
    base_dir = base::Join({boundary, *device});
  }
  auto rel = normalizeRepoRootPath(repo.RootPath, /*allow_empty=*/false);
  if (!rel.ok()) return rel.status().Wrap("invalid repo root_path");
  const std::string root = *rel == "/" ? base_dir : base::Join({base_dir, *rel});
  if (!isPathWithinRoot(boundary, root)) return base::InvalidError("repo root out of boundary");
  RETURN_IF_ERROR(CheckRootDirectory(root, "repo root"));
  // With links resolved the root must stay on its storage root: the home
  // root, or the device directory of an external repository.
  RETURN_IF_ERROR(CheckResolvedBoundary(base_dir, root, "repo root"));
  return root;
}

std::string repoDBFileName(const models::Repository& repo) {
  const std::string trimmed = base::TrimUnicodeSpace(repo.DBFile);
  if (trimmed.empty()) return kDefaultRepoDBFileName;
  return base::Base(trimmed);
}

base::StatusOr<RepoDBPath> resolveRepoDBPath(const models::Repository& repo) {
  ASSIGN_OR_RETURN(std::string root, resolveRepoRootAbs(repo));
  const std::string name = repoDBFileName(repo);
  const std::string dir = repo.Basic ? base::Clean(base::TrimUnicodeSpace(basicRepoDBDir())) : root;
  std::string db_path = base::Join({dir, name});
  if (!isPathWithinRoot(dir, db_path)) return base::InvalidError("db file out of boundary");
  return RepoDBPath{std::move(root), std::move(db_path)};
}

base::StatusOr<RepoScopedDB> openRepoScopedDB(const models::Repository& repo) {
  ASSIGN_OR_RETURN(RepoDBPath paths, resolveRepoDBPath(repo));
  const std::string dir = base::Dir(paths.db_path);
  RETURN_IF_ERROR(makeDirAll(dir).Wrap("prepare repo db directory failed"));

  struct stat st;
  if (lstat(paths.db_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A regular file named directly in its directory, not a link: in its
    // directory as it stands.
  } else if (stat(paths.db_path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      return pathError("stat", paths.db_path, err).Wrap("stat repo db file failed");
    }
    // O_NOFOLLOW: a dangling link at the database name must not create a
    // file wherever it points.
    const int fd = open(paths.db_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      return pathError("open", paths.db_path, errno).Wrap("create repo db file failed");
    }
    const bool stated = fstat(fd, &st) == 0;
    if (close(fd) != 0) {
      return pathError("close", paths.db_path, errno).Wrap("close repo db file failed");
    }
    if (!stated) st = {};  // identifies no file: the handle is not kept
  } else {
    // Anything else at the name must be a link to a regular file that stays
    // in the directory: SQLite writes to it and to journals beside it.
    auto checked = checkRegularFileWithinRoot(dir, paths.db_path);
    if (!checked.ok()) {
      if (isOutOfRoot(checked.status())) return base::InvalidError("db file out of boundary");
      if (isNotRegularFile(checked.status())) {
        return base::InvalidError("repo db file is not a regular file");
      }
      return checked.status().Wrap("stat repo db file failed");
    }
  }
  // Still the file that a kept handle was opened on: no open, no migration.
  if (std::shared_ptr<orm::DB> cached = findCachedRepoDB(paths.db_path, st)) {
    return RepoScopedDB{std::move(cached), std::move(paths.root), std::move(paths.db_path)};
  }

  auto opened = orm::DB::Open(paths.db_path);
  if (!opened.ok()) return opened.status().Wrap("open repo db failed");
  std::shared_ptr<orm::DB> db = std::move(opened).value();
  base::Status migrated = db->AutoMigrate<models::RepoInfo>();
  if (migrated.ok()) migrated = db->AutoMigrate<models::RepoISO>();
  if (!migrated.ok()) {
    db->Close();
    return migrated.Wrap("migrate repo tables failed");
  }
  // Handles on external devices are not kept: an open descriptor would keep
  // the device busy when it is to be unmounted.
  if ((repo.Basic || repo.IsInternal) && st.st_ino != 0) cacheRepoDB(paths.db_path, st, db);
  return RepoScopedDB{std::move(db), std::move(paths.root), std::move(paths.db_path)};
}

}  // namespace repository
