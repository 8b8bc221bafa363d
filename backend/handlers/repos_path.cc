#include "handlers/repos_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "database/main_db.h"
#include "fs/external_device.h"
#include "fs/file_errors.h"
#include "fs/repo_path.h"
#include "fs/safe_file.h"
#include "handlers/request_helpers.h"
#include "handlers/root_overlap.h"
#include "json/decode.h"
#include "json/json.h"
#include "models/repository.h"
#include "orm/db.h"
#include "repository/repo_bootstrap.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_overlap.h"
#include "repository/repo_runtime_db.h"
#include "settings/settings.h"

namespace handlers {
namespace {

constexpr char kRemoteFSName[] = "RemoteFS";

struct UpdateRepoPathRequest {
  std::string root_path;
  std::optional<bool> is_internal;  // absent or null: keep the stored flag
  std::string external_device_name;

  static constexpr auto JsonMembers() {
    using R = UpdateRepoPathRequest;
    return std::make_tuple(json::Member("root_path", &R::root_path),
                           json::Member("is_internal", &R::is_internal),
                           json::Member("external_device_name", &R::external_device_name));
  }
};

// ":id" untrimmed, then the registry row; answers the three common errors
// with the handler's own log lines.
std::optional<models::Repository> LoadRepoOrAnswer(web::Context& ctx, const char* op) {
  const std::string id = ctx.Param("id");
  if (id.empty()) {
    ctx.JSONError(400, "missing id");
    return std::nullopt;
  }
  return repositoryOrAnswer(
      ctx, id,
      {"repo not found", "db query failed: ", std::string(op) + ": repo not found id=" + id,
       std::string(op) + ": query failed id=" + id});
}

// The names of the entries of `dir` that are directories by their
// directory-entry type: a symbolic link is not followed, so never a
// directory here. Sorted in ascending byte order.
base::StatusOr<std::vector<std::string>> ReadSubdirectoryNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return fs::pathError("open", dir, errno);
  std::vector<std::string> names;
  int read_error = 0;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(d);
    if (entry == nullptr) {
      read_error = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out of the entry: ask without
      // following a link.
      struct stat st;
      is_dir =
          fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.push_back(name);
  }
  closedir(d);
  if (read_error != 0) return fs::pathError("readdirent", dir, read_error);
  std::sort(names.begin(), names.end());
  return names;
}

// The "internal" query value: empty keeps the stored flag; otherwise only
// "true" and "1" mean true.
bool InternalFlag(const std::string& query_value, bool stored) {
  const std::string v = base::TrimUnicodeSpace(query_value);
  if (v.empty()) return stored;
  return v == "true" || v == "1";
}

// What BootstrapSingleRepository will meet at the new place, found out
// before the registry row is saved: the root must resolve, the database must
// open and migrate, its metadata row must be readable and must belong to
// this registry row. The metadata row is ensured inside a transaction that
// is rolled back, so a refused place keeps its own repository's row as it
// was; only openRepoScopedDB's empty database file and tables may stay, as
// the bootstrap would leave them. Errors carry the bootstrap's texts.
base::Status CheckNewLocation(orm::Conn& main_db, const models::Repository& candidate) {
  base::StatusOr<repository::RepoDatabase> scoped = repository::openRepoScopedDB(candidate);
  if (!scoped.ok()) return scoped.status().Wrap("open repo db failed");
  const std::string ensure_stage = "ensure repo_info failed for db=" + scoped->db_path;
  base::StatusOr<orm::Tx> tx = scoped->db->Begin();
  if (!tx.ok()) return tx.status().Wrap(ensure_stage);
  base::StatusOr<models::RepoInfo> info = repository::EnsureRepoInfoFromRepository(*tx, candidate);
  const base::Status rolled_back = tx->Rollback();
  if (!info.ok()) return info.status().Wrap(ensure_stage);
  if (!rolled_back.ok()) return rolled_back.Wrap(ensure_stage);
  return repository::DetectRepositoryBindingConflict(main_db, candidate, *info);
}

}  // namespace

void ListExternalRepoDevices(web::Context& ctx) {
  logRequestStart(ctx, "ListExternalRepoDevices");
  std::optional<models::Repository> repo = LoadRepoOrAnswer(ctx, "ListExternalRepoDevices");
  if (!repo) return;

  const std::string media_root = settings::Get().MediaRoot();
  base::StatusOr<std::vector<std::string>> names = ReadSubdirectoryNames(media_root);
  if (!names.ok()) {
    base::LogEscaped("ListExternalRepoDevices: read root failed root=" + media_root +
                     " error=" + names.status().message());
    return ctx.JSONError(500, "unable to read external root");
  }
  json::Value devices = json::Value::array();
  for (const std::string& name : *names) {
    if (name == kRemoteFSName) continue;
    devices.push_back(json::Value{{"name", name}});
  }
  base::LogEscaped("ListExternalRepoDevices: success id=" + ctx.Param("id") +
                   " count=" + std::to_string(devices.size()));
  ctx.JSON(200, json::Value{{"devices", std::move(devices)}});
}

void ListRepoPathOptions(web::Context& ctx) {
  logRequestStart(ctx, "ListRepoPathOptions");
  std::optional<models::Repository> repo = LoadRepoOrAnswer(ctx, "ListRepoPathOptions");
  if (!repo) return;
  const std::string id = ctx.Param("id");

  const bool internal = InternalFlag(ctx.Query("internal"), repo->IsInternal);
  std::string device = base::TrimUnicodeSpace(ctx.Query("external_device_name"));
  if (device.empty()) device = base::TrimUnicodeSpace(repo->ExternalDeviceName);

  base::StatusOr<std::string> dir = fs::normalizeBrowseRelativePath(ctx.Query("dir"));
  if (!dir.ok()) return ctx.JSONError(400, "invalid dir: " + dir.status().message());

  const settings::Settings& s = settings::Get();
  std::string base_dir;
  if (internal) {
    base_dir = s.HomeRoot();
  } else {
    base::StatusOr<std::string> name = fs::normalizeExternalDeviceName(device);
    if (!name.ok()) {
      return ctx.JSONError(400, "invalid external_device_name: " + name.status().message());
    }
    device = *name;
    const std::string device_dir = base::Join({s.MediaRoot(), device});
    if (!fs::isPathWithinRoot(s.MediaRoot(), device_dir)) {
      return ctx.JSONError(400, "external device out of root");
    }
    base::StatusOr<std::string> found = fs::externalDeviceDir(s.MediaRoot(), device);
    if (!found.ok()) {
      const base::Status& cause = found.status();
      if (cause.IsNotFound()) return ctx.JSONError(404, cause.message());
      if (cause.Is(base::ErrorKind::kInvalid)) return ctx.JSONError(400, cause.message());
      base::LogEscaped("ListRepoPathOptions: stat external root failed id=" + id +
                       " root=" + device_dir + " error=" + cause.message());
      return ctx.JSONError(500, "unable to read external device");
    }
    base_dir = *found;
  }

  const std::string target = dir->empty() ? base_dir : base::Join({base_dir, *dir});
  if (!fs::isPathWithinRoot(base_dir, target)) {
    return ctx.JSONError(400, "dir out of root");
  }
  // The lexical test cannot see a symbolic link inside the storage root that
  // leads elsewhere; browsing through one would list folders of the host.
  base::StatusOr<std::string> resolved = fs::checkDirectoryWithinRoot(base_dir, target);
  if (!resolved.ok() && fs::isOutOfRoot(resolved.status())) {
    return ctx.JSONError(400, "dir out of root");
  }
  base::StatusOr<std::vector<std::string>> names =
      resolved.ok() ? ReadSubdirectoryNames(*resolved)
                    : base::StatusOr<std::vector<std::string>>(resolved.status());
  if (!names.ok()) {
    base::LogEscaped("ListRepoPathOptions: read dir failed id=" + id + " target=" + target +
                     " error=" + names.status().message());
    return ctx.JSONError(500, "unable to read directory");
  }

  json::Value entries = json::Value::array();
  for (const std::string& name : *names) {
    entries.push_back(json::Value{{"name", name}, {"isDir", true}, {"size", int64_t{0}}});
  }
  base::LogEscaped("ListRepoPathOptions: success id=" + id +
                   " internal=" + base::FormatBool(internal) + " dir=" + base::Quote(*dir) +
                   " count=" + std::to_string(entries.size()));
  ctx.JSON(200, json::Map({{"dir", *dir},
                           {"entries", std::move(entries)},
                           {"external_device_name", device},
                           {"internal", internal}}));
}

void UpdateRepoPath(web::Context& ctx) {
  logRequestStart(ctx, "UpdateRepoPath");
  std::optional<models::Repository> loaded = LoadRepoOrAnswer(ctx, "UpdateRepoPath");
  if (!loaded) return;
  models::Repository row = std::move(*loaded);
  const std::string id = ctx.Param("id");
  std::shared_ptr<orm::DB> main_db = mainDBOrAnswer(ctx);
  if (!main_db) return;
  orm::DB& db = *main_db;

  UpdateRepoPathRequest req;
  base::Status decoded = json::DecodeBody(ctx.Body(), &req);
  if (!decoded.ok()) {
    base::LogEscaped("UpdateRepoPath: invalid request id=" + id + " error=" + decoded.message());
    return ctx.JSONError(400, "invalid request");
  }
  base::StatusOr<std::string> root_path =
      fs::normalizeRepoRootPath(req.root_path, /*allow_empty=*/false);
  if (!root_path.ok()) {
    return ctx.JSONError(400, "invalid root_path: " + root_path.status().message());
  }
  const bool next_internal = req.is_internal.value_or(row.IsInternal);
  std::string next_device;
  if (!next_internal) {
    base::StatusOr<std::string> device =
        fs::normalizeExternalDeviceName(base::TrimUnicodeSpace(req.external_device_name));
    if (!device.ok()) {
      return ctx.JSONError(400, "invalid external_device_name: " + device.status().message());
    }
    next_device = *device;
  }

  const std::string old_root = row.RootPath;
  const bool old_internal = row.IsInternal;
  const std::string old_device = row.ExternalDeviceName;
  models::Repository candidate = row;
  candidate.RootPath = *root_path;
  candidate.IsInternal = next_internal;
  candidate.ExternalDeviceName = next_device;

  // The basic repository covers the home files: its root is taken as an
  // absolute path inside the home root, which the normalized relative form
  // never is. Refused before anything is written.
  if (candidate.Basic) {
    base::StatusOr<std::string> basic_root =
        repository::resolveBasicRepoRootAbs(candidate.RootPath);
    if (!basic_root.ok()) {
      base::LogEscaped("UpdateRepoPath: basic root refused id=" + id + " root=" +
                       base::Quote(candidate.RootPath) + " error=" + basic_root.status().message());
      return ctx.JSONError(400, "basic repository root must stay within the home root: " +
                                    basic_root.status().message());
    }
  }
  std::unique_lock<std::mutex> placement = repository::lockRegistryPlacement();
  if (refuseOverlappingRoot(ctx, candidate, "UpdateRepoPath")) return;
  // A place that the bootstrap would refuse is refused now, while the row
  // still points at the old one.
  base::Status usable = CheckNewLocation(db, candidate);
  if (!usable.ok()) {
    base::LogEscaped("UpdateRepoPath: new location refused id=" + id +
                     " root=" + base::Quote(candidate.RootPath) +
                     " internal=" + base::FormatBool(candidate.IsInternal) + " extDevice=" +
                     base::Quote(candidate.ExternalDeviceName) + " error=" + usable.message());
    return ctx.JSONError(500, "sync repo metadata failed: " + usable.message());
  }

  row = std::move(candidate);
  base::Status saved = db.Save(row);
  if (!saved.ok()) {
    base::LogEscaped("UpdateRepoPath: save failed id=" + id + " error=" + saved.message());
    return ctx.JSONError(500, "db update failed: " + saved.message());
  }
  base::Status synced = repository::BootstrapSingleRepository(db, row);
  if (!synced.ok()) {
    base::LogEscaped("UpdateRepoPath: bootstrap repo metadata failed id=" + id +
                     " error=" + synced.message());
    return ctx.JSONError(500, "sync repo metadata failed: " + synced.message());
  }
  base::StatusOr<models::Repository> reloaded = db.FindByKey<models::Repository>(row.ID);
  if (!reloaded.ok()) {
    base::LogEscaped("UpdateRepoPath: reload repository failed id=" + id +
                     " error=" + reloaded.status().message());
    return ctx.JSONError(500, "reload repository failed: " + reloaded.status().message());
  }
  base::LogEscaped("UpdateRepoPath: success id=" + id + " path " + base::Quote(old_root) + "->" +
                   base::Quote(reloaded->RootPath) + " internal " + base::FormatBool(old_internal) +
                   "->" + base::FormatBool(reloaded->IsInternal) + " extDevice " +
                   base::Quote(old_device) + "->" + base::Quote(reloaded->ExternalDeviceName));
  ctx.JSON(200, json::ToJson(*reloaded));
}

}  // namespace handlers
