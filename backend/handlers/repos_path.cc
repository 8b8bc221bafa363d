/*
 * Serves three HTTP handlers for a repository's location: listing the device directories under the
 * media root, listing the sub-directories a new root may be picked from, and moving the repository
 * to a new root. Each handler first loads the registry row for ":id" through LoadRepoOrAnswer and
 * returns at once if that already answered. The listing and moving work is done by repository::
 * and catalogue:: calls that report a failure step. Small Answer* helpers in the anonymous
 * namespaces turn each step into a status code, an error text and, for some steps, a log line.
 */
#include "handlers/repos_path.h"

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/repo_move.h"
#include "fs/repo_path.h"
#include "handlers/request_helpers.h"
#include "handlers/root_overlap.h"
#include "json/decode.h"
#include "json/json.h"
#include "models/repository.h"
#include "repository/repo_location.h"
#include "repository/repo_path_options.h"
#include "repository/repo_runtime_db.h"
#include "settings/settings.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kMissingID[] = "missing id";
constexpr char kRepoNotFound[] = "repo not found";
constexpr char kDBQueryFailed[] = "db query failed: ";
constexpr char kReadExternalRootFailed[] = "unable to read external root";
constexpr char kInvalidDevice[] = "invalid external_device_name: ";
constexpr char kDeviceOutOfRoot[] = "external device out of root";
constexpr char kReadDeviceFailed[] = "unable to read external device";
constexpr char kDirOutOfRoot[] = "dir out of root";
constexpr char kReadDirFailed[] = "unable to read directory";
constexpr char kInvalidDir[] = "invalid dir: ";
constexpr char kBasicRootOutside[] = "basic repository root must stay within the home root: ";
constexpr char kSyncFailed[] = "sync repo metadata failed: ";
constexpr char kUpdateFailed[] = "db update failed: ";
constexpr char kReloadFailed[] = "reload repository failed: ";
constexpr char kInvalidRequest[] = "invalid request";
constexpr char kInvalidRoot[] = "invalid root_path: ";
}  // namespace answers

constexpr char kRemoteFSName[] = "RemoteFS";

// The PUT body, decoded by json::DecodeBody. JsonMembers ties each JSON key to its field, so a
// wrong type, such as a number for root_path, makes the decode fail and the handler answer 400
// "invalid request".
struct UpdateRepoPathRequest {
  std::string root_path;
  std::optional<bool> is_internal;  // absent or null: keep the stored flag
  // Read only when the resulting flag is external. For an internal repository it is dropped, so
  // the stored device name becomes empty.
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
std::optional<models::Repository> LoadRepoOrAnswer(web::Context& ctx, const Services& services,
                                                   const char* op) {
  // Taken untrimmed, so "%20" followed by a key reaches the lookup with its blank and finds no
  // row. That answers 404, not 400.
  const std::string id = ctx.Param("id");
  if (id.empty()) {
    ctx.JSONError(400, answers::kMissingID);
    return std::nullopt;
  }
  // The four texts are the public not-found and query-failure messages and then the two log lines,
  // each log line prefixed with the calling handler's name.
  return repositoryOrAnswer(
      ctx, services, id,
      {answers::kRepoNotFound, answers::kDBQueryFailed,
       std::string(op) + ": repo not found id=" + id, std::string(op) + ": query failed id=" + id});
}

// The "internal" query value: empty keeps the stored flag; otherwise only
// "true" and "1" mean true.
bool InternalFlag(const std::string& query_value, bool stored) {
  // Example: " 1 " trims to "1" and gives true, while "TRUE", "yes" or "no" give false. An
  // unrecognised text therefore never falls back to the stored flag.
  const std::string v = base::TrimUnicodeSpace(query_value);
  if (v.empty()) return stored;
  return v == "true" || v == "1";
}

}  // namespace

void ListExternalRepoDevices(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, "ListExternalRepoDevices");
  std::optional<models::Repository> repo =
      LoadRepoOrAnswer(ctx, services, "ListExternalRepoDevices");
  if (!repo) return;

  // Devices are the directory names directly under the media root. A failed read here is the only
  // error after the row lookup.
  const std::string media_root = settings::Get().MediaRoot();
  base::StatusOr<std::vector<std::string>> names = repository::listSubdirectoryNames(media_root);
  if (!names.ok()) {
    base::Log("ListExternalRepoDevices: read root failed root=" + media_root +
              " error=" + names.status().message());
    return ctx.JSONError(500, answers::kReadExternalRootFailed);
  }
  // Started as an empty array so a media root with no devices answers {"devices":[]} rather than
  // null.
  json::Value devices = json::Value::array();
  for (const std::string& name : *names) {
    // Skipped by exact name only, so a directory called "remotefs" would still be listed.
    if (name == kRemoteFSName) continue;
    devices.push_back(json::Value{{"name", name}});
  }
  base::Log("ListExternalRepoDevices: success id=" + ctx.Param("id") +
            " count=" + std::to_string(devices.size()));
  ctx.JSON(200, json::Value{{"devices", std::move(devices)}});
}

namespace {

// Answers a listing of path options that stopped, with its log line.
void AnswerPathOptionsFailure(web::Context& ctx, const std::string& id,
                              const repository::PathOptions& listed) {
  using repository::PathOptionsStep;
  // kDeviceMissing and kDeviceInvalid send the cause text itself as the error. Only the stat and
  // read-dir steps log, because their 500 answers hide the cause.
  const std::string& cause = listed.failure->cause.message();
  switch (listed.failure->step) {
    case PathOptionsStep::kDeviceName:
      return ctx.JSONError(400, answers::kInvalidDevice + cause);
    case PathOptionsStep::kDeviceOutOfRoot:
      return ctx.JSONError(400, answers::kDeviceOutOfRoot);
    case PathOptionsStep::kDeviceMissing:
      return ctx.JSONError(404, cause);
    case PathOptionsStep::kDeviceInvalid:
      return ctx.JSONError(400, cause);
    case PathOptionsStep::kDeviceStat:
      base::Log("ListRepoPathOptions: stat external root failed id=" + id +
                " root=" + listed.device_dir + " error=" + cause);
      return ctx.JSONError(500, answers::kReadDeviceFailed);
    case PathOptionsStep::kDirOutOfRoot:
      return ctx.JSONError(400, answers::kDirOutOfRoot);
    case PathOptionsStep::kReadDir:
      base::Log("ListRepoPathOptions: read dir failed id=" + id + " target=" + listed.target +
                " error=" + cause);
      return ctx.JSONError(500, answers::kReadDirFailed);
  }
}

}  // namespace

void ListRepoPathOptions(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, "ListRepoPathOptions");
  std::optional<models::Repository> repo = LoadRepoOrAnswer(ctx, services, "ListRepoPathOptions");
  if (!repo) return;
  // Read from the path again because LoadRepoOrAnswer does not return it. Here it feeds only log
  // lines.
  const std::string id = ctx.Param("id");

  const bool internal = InternalFlag(ctx.Query("internal"), repo->IsInternal);
  // A query value that is non-blank after trimming wins; otherwise the stored device is used. Both
  // are resolved even for an internal listing, and listRepoPathOptions decides whether they
  // matter. Example: "%20usb1%20" arrives as " usb1 " and becomes "usb1".
  std::string device = base::TrimUnicodeSpace(ctx.Query("external_device_name"));
  if (device.empty()) device = base::TrimUnicodeSpace(repo->ExternalDeviceName);

  // Normalized before use: "/" gives "" and "lib/./" gives "lib", while "../x" is refused here
  // with 400.
  base::StatusOr<std::string> dir = fs::normalizeBrowseRelativePath(ctx.Query("dir"));
  if (!dir.ok()) return ctx.JSONError(400, answers::kInvalidDir + dir.status().message());

  const repository::PathOptions listed = repository::listRepoPathOptions(internal, device, *dir);
  // Every failure step is answered in AnswerPathOptionsFailure. Past this line, listed.names holds
  // the entries.
  if (listed.failure) return AnswerPathOptionsFailure(ctx, id, listed);

  json::Value entries = json::Value::array();
  for (const std::string& name : listed.names) {
    // Only directories are listed, so each entry carries a fixed isDir true and size 0.
    entries.push_back(json::Value{{"name", name}, {"isDir", true}, {"size", int64_t{0}}});
  }
  base::Log("ListRepoPathOptions: success id=" + id + " internal=" + base::FormatBool(internal) +
            " dir=" + base::Quote(*dir) + " count=" + std::to_string(entries.size()));
  // external_device_name is the device that listRepoPathOptions reports, not the raw query. It is
  // "" for an internal listing.
  ctx.JSON(200, json::Map({{"dir", *dir},
                           {"entries", std::move(entries)},
                           {"external_device_name", listed.device},
                           {"internal", internal}}));
}

namespace {

// Answers a refused new place, with its log line.
void AnswerLocationRefusal(web::Context& ctx, const std::string& id,
                           const models::Repository& candidate,
                           const repository::LocationRefusal& refused) {
  using repository::LocationStep;
  const std::string& cause = refused.cause.message();
  switch (refused.step) {
    case LocationStep::kBasicRoot:
      base::Log("UpdateRepoPath: basic root refused id=" + id +
                " root=" + base::Quote(candidate.RootPath) + " error=" + cause);
      return ctx.JSONError(400, answers::kBasicRootOutside + cause);
    case LocationStep::kOverlapQuery:
    case LocationStep::kOverlap:
      // The shared answerOverlap answers both a failed overlap query and a found overlap. For a
      // found overlap it gives 409 "repo root overlaps another repository".
      return answerOverlap(ctx, refused, "UpdateRepoPath");
    case LocationStep::kUnusable:
      base::Log("UpdateRepoPath: new location refused id=" + id +
                " root=" + base::Quote(candidate.RootPath) +
                " internal=" + base::FormatBool(candidate.IsInternal) +
                " extDevice=" + base::Quote(candidate.ExternalDeviceName) + " error=" + cause);
      // This refusal comes before the save, yet it uses the same answer text as the bootstrap
      // failure after the save. Only the log line tells the two apart.
      return ctx.JSONError(500, answers::kSyncFailed + cause);
  }
}

// Answers a move that stopped, with its log line.
void AnswerMoveFailure(web::Context& ctx, const std::string& id,
                       const models::Repository& candidate, const catalogue::RepoMoveFailure& f) {
  using repository::ResyncStep;
  // The step decides which detail member is read: location for kLocation, resync for the later
  // steps. A repository in a running merge answers 409 with the cause as its text.
  if (f.step == catalogue::RepoMoveStep::kInMerge) {
    base::Log("UpdateRepoPath: refused, repository in a running merge transfer id=" + id);
    return ctx.JSONError(409, f.cause.message());
  }
  if (f.step == catalogue::RepoMoveStep::kLocation) {
    return AnswerLocationRefusal(ctx, id, candidate, f.detail.location);
  }
  static constexpr char kOp[] = "UpdateRepoPath";
  const base::Status& cause = f.detail.resync.cause;
  // Save, sync and reload run in this order once the location is accepted. Each failure answers
  // 500 through answerStepFailure with its own log label and text.
  switch (f.detail.resync.step) {
    case ResyncStep::kSave:
      return answerStepFailure(ctx, kOp, "save failed", id, cause, 500, answers::kUpdateFailed);
    case ResyncStep::kSync:
      return answerStepFailure(ctx, kOp, "bootstrap repo metadata failed", id, cause, 500,
                               answers::kSyncFailed);
    case ResyncStep::kReload:
      return answerStepFailure(ctx, kOp, "reload repository failed", id, cause, 500,
                               answers::kReloadFailed);
  }
}

}  // namespace

void UpdateRepoPath(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, "UpdateRepoPath");
  std::optional<models::Repository> loaded = LoadRepoOrAnswer(ctx, services, "UpdateRepoPath");
  if (!loaded) return;
  const models::Repository& row = *loaded;
  const std::string id = ctx.Param("id");

  UpdateRepoPathRequest req;
  base::Status decoded = json::DecodeBody(ctx.Body(), &req);
  if (!decoded.ok()) {
    base::Log("UpdateRepoPath: invalid request id=" + id + " error=" + decoded.message());
    return ctx.JSONError(400, answers::kInvalidRequest);
  }
  // allow_empty false makes an empty root an error ("use '/' for storage root"). Example from the
  // tests: " /lib2/ " comes back as "lib2".
  base::StatusOr<std::string> root_path =
      fs::normalizeRepoRootPath(req.root_path, /*allow_empty=*/false);
  if (!root_path.ok()) {
    return ctx.JSONError(400, answers::kInvalidRoot + root_path.status().message());
  }
  // A missing or null is_internal keeps the stored flag, so a body with only root_path stays on
  // the same kind of storage.
  const bool next_internal = req.is_internal.value_or(row.IsInternal);
  std::string next_device;
  // Unlike ListRepoPathOptions, this does not take the device name from the row. An external
  // repository whose body omits it gets 400 "external_device_name required".
  if (!next_internal) {
    base::StatusOr<std::string> device =
        fs::normalizeExternalDeviceName(base::TrimUnicodeSpace(req.external_device_name));
    if (!device.ok()) {
      return ctx.JSONError(400, answers::kInvalidDevice + device.status().message());
    }
    next_device = *device;
  }

  // Copied from the row so every field except the three location fields, the UUID and Basic flag
  // among them, goes into the move unchanged.
  models::Repository candidate = row;
  candidate.RootPath = *root_path;
  candidate.IsInternal = next_internal;
  candidate.ExternalDeviceName = next_device;
  // On success, moved.stored is the row as saved, and it is what the reply and the success log
  // show. The candidate appears only in refusal log lines.
  const catalogue::RepoMove moved = catalogue::MoveRepository(*services.registry, row, candidate);
  if (moved.failure) return AnswerMoveFailure(ctx, id, candidate, *moved.failure);
  const models::Repository& stored = moved.stored;
  base::Log("UpdateRepoPath: success id=" + id + " path " + base::Quote(row.RootPath) + "->" +
            base::Quote(stored.RootPath) + " internal " + base::FormatBool(row.IsInternal) + "->" +
            base::FormatBool(stored.IsInternal) + " extDevice " +
            base::Quote(row.ExternalDeviceName) + "->" + base::Quote(stored.ExternalDeviceName));
  ctx.JSON(200, json::ToJson(stored));
}

}  // namespace handlers
