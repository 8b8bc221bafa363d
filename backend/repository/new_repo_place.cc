/*
 * Prepares the place of a repository before it is registered. ensureRepoRootExistsForCreate gets a
 * base directory and a boundary from RootBaseOf: the home root for an internal repository, or the
 * checked device directory under the media root otherwise. It joins the trimmed root path to the
 * base and checks the target lexically, then through existing links, before creating directories
 * and confirming that a directory stands there. detectExistingRepoUUIDForCreate resolves the
 * repository's database path, opens only a file that already exists, and reads the UUID from
 * metadata row 1 when the table is present.
 */
#include "repository/new_repo_place.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/path.h"
#include "base/strings.h"
#include "fs/external_device.h"
#include "fs/file_errors.h"
#include "fs/make_dirs.h"
#include "fs/repo_path.h"
#include "fs/safe_file.h"
#include "models/repo_info.h"
#include "orm/db.h"
#include "repository/existing_repo_db.h"
#include "repository/repo_runtime_db.h"
#include "settings/settings.h"

namespace repository {
namespace {

// Where a new root goes: the directory it is placed in (the home root or the
// device directory) and the boundary it must not leave.
struct RootBase {
  // base is what the root path is joined to; boundary is what the target must stay within, which
  // is wider than base for a device.
  std::string base;
  std::string boundary;
};

base::StatusOr<RootBase> RootBaseOf(const models::Repository& repo) {
  const settings::Settings& s = settings::Get();
  // For an internal repository, base and boundary are both the home root.
  if (repo.IsInternal) return RootBase{s.HomeRoot(), s.HomeRoot()};

  auto device = fs::normalizeExternalDeviceName(repo.ExternalDeviceName);
  if (!device.ok()) return device.status().Wrap("invalid external device");
  // Never through a link: the root and its database would be made wherever
  // it points.
  base::StatusOr<std::string> dir = fs::externalDeviceDir(s.MediaRoot(), *device);
  if (!dir.ok()) {
    const base::Status& cause = dir.status();
    // Not-found and invalid errors pass through unwrapped, so messages such as "external device
    // not found" reach the caller as they are. Any other cause gets the stat prefix.
    if (cause.IsNotFound() || cause.Is(base::ErrorKind::kInvalid)) return cause;
    return cause.Wrap("stat external device failed");
  }
  return RootBase{*dir, s.MediaRoot()};
}

}  // namespace

base::Status ensureRepoRootExistsForCreate(const models::Repository& repo) {
  if (repo.Basic) return base::Status::Ok();
  const std::string root_path = base::TrimUnicodeSpace(repo.RootPath);
  if (root_path.empty()) return base::InvalidError("repo root_path is empty");

  ASSIGN_OR_RETURN(RootBase where, RootBaseOf(repo));
  // "/" selects the base itself. For example, base <media>/usb with root "isos/x" gives
  // <media>/usb/isos/x.
  const std::string target = root_path == "/" ? where.base : base::Join({where.base, root_path});
  // The lexical check: a joined path that leaves the boundary is refused before any link on it is
  // resolved.
  if (!fs::isPathWithinRoot(where.boundary, target)) {
    return base::InvalidError("repo root out of boundary");
  }
  // Creating follows every symbolic link already on the way: refuse a path
  // that a link would carry out of its storage root before making anything.
  base::StatusOr<std::string> resolved = fs::checkTargetWithinRoot(where.base, target);
  if (!resolved.ok()) {
    // An escape through a link gets the same message as the lexical check, so both cases look
    // alike to the caller.
    if (fs::isOutOfRoot(resolved.status())) return base::InvalidError("repo root out of boundary");
    return resolved.status().Wrap("create repo root failed");
  }

  RETURN_IF_ERROR(fs::makeDirAll(target).Wrap("create repo root failed"));
  struct stat st;
  // The stat after makeDirAll confirms what now stands at the target, since the directories on the
  // way may already have existed.
  if (stat(target.c_str(), &st) != 0) {
    return fs::pathError("stat", target, errno).Wrap("stat repo root failed");
  }
  if (!S_ISDIR(st.st_mode)) return base::InvalidError("repo root is not a directory");
  return base::Status::Ok();
}

base::StatusOr<ExistingRepoUUID> detectExistingRepoUUIDForCreate(const Registry& registry,
                                                                 const models::Repository& repo) {
  ASSIGN_OR_RETURN(RepoDBPath paths, resolveRepoDBPath(registry, repo));
  struct stat st;
  if (stat(paths.db_path.c_str(), &st) != 0) {
    const int err = errno;
    // No database file yet means not found, and nothing is opened or created.
    if (err == ENOENT) return ExistingRepoUUID{};
    return fs::pathError("stat", paths.db_path, err).Wrap("stat repo db failed");
  }
  ASSIGN_OR_RETURN(const ExistingRepoDB existing, ExistingRepoDB::Open(paths.db_path));
  orm::DB& db = existing.db();
  base::StatusOr<int64_t> tables =
      db.QueryInt64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                    {std::string(models::RepoInfo::TableName())});
  if (!tables.ok()) return tables.status().Wrap("open existing repo db failed");
  // A database without the repo_info table holds no repository identity, so it counts as not
  // found.
  if (*tables == 0) return ExistingRepoUUID{};

  // The metadata row is the one with key 1; a missing row also counts as not found rather than as
  // an error.
  base::StatusOr<models::RepoInfo> info = db.FindByKey<models::RepoInfo>(1);
  if (!info.ok()) {
    if (info.status().IsNotFound()) return ExistingRepoUUID{};
    return info.status().Wrap("query repo_info failed");
  }
  ExistingRepoUUID out;
  out.uuid = base::TrimUnicodeSpace(info->RepoUUID);
  // found only for a non-blank UUID. For example, " u-42 " becomes "u-42" with found true, while "
  // " becomes "" with found false.
  out.found = !out.uuid.empty();
  return out;
}

}  // namespace repository
