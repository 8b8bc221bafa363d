/*
 * Implements the HTTP handlers that list, create, update and delete entries in the repository
 * registry. Each handler logs its start, then decodes and validates the request. It then hands the
 * work to a repository or catalogue routine that returns either a result or a failure tagged with
 * the step that stopped. A switch maps each step to a log line and to a status and text taken from
 * the answers namespace. Every handler works on the registry held in the shared Services.
 */
#include "handlers/repos.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/new_repository.h"
#include "fs/repo_path.h"
#include "handlers/request_helpers.h"
#include "handlers/root_overlap.h"
#include "json/decode.h"
#include "json/json.h"
#include "models/repository.h"
#include "repository/new_repo_place.h"
#include "repository/registry_listing.h"
#include "repository/repo_creation.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/repo_update.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
// Texts ending in ": " are prefixes: the handler appends the underlying status message. For
// example, a failed insert answers "db insert failed: " followed by the cause.
constexpr char kDBQueryFailed[] = "db query failed: ";
constexpr char kDBRequeryFailed[] = "db requery failed: ";
constexpr char kInvalidRequest[] = "invalid request";
constexpr char kNameRequired[] = "name required";
constexpr char kInvalidRoot[] = "invalid root_path: ";
constexpr char kInvalidDevice[] = "invalid external_device_name: ";
constexpr char kInvalidRepoType[] = "invalid repo_type: ";
constexpr char kPrepareRootFailed[] = "prepare repo root failed: ";
constexpr char kInspectFailed[] = "inspect existing repo db failed: ";
constexpr char kInsertFailed[] = "db insert failed: ";
constexpr char kReloadAfterInsertFailed[] = "reload repository after insert failed: ";
// This text carries no cause. The requested and stored bindings are written only to the log.
constexpr char kBindingMismatch[] = "persisted repository binding mismatch after insert";
constexpr char kBootstrapFailed[] = "bootstrap repo metadata failed: ";
constexpr char kPresetFailed[] = "apply repo_type preset failed: ";
constexpr char kReloadFailed[] = "reload repository failed: ";
constexpr char kBasicRootOutside[] = "basic repository root must stay within the home root: ";
constexpr char kMissingID[] = "missing id";
constexpr char kNameOrBasic[] = "at least one of name or basic is required";
constexpr char kDeleteFailed[] = "db delete failed: ";
constexpr char kDBFileLikeImage[] = "db_filename must not end in .iso";
constexpr char kRepoNotFound[] = "repo not found";
constexpr char kUpdateFailed[] = "db update failed: ";
constexpr char kUpdateMetadataFailed[] = "update repo metadata failed: ";
constexpr char kSyncFailed[] = "sync repository cache failed: ";
constexpr char kReloadUpdatedFailed[] = "reload updated repository failed: ";
}  // namespace answers

// Basic repositories first, then ascending id.

struct CreateRepoRequest {
  std::string name;
  std::string root_path;
  std::string db_filename;
  // Optional so that an absent key can be told apart from false. An absent key later defaults to
  // an internal repository.
  std::optional<bool> is_internal;
  std::string external_device_name;
  std::string repo_type;

  // Maps each JSON key to its field for json::DecodeBody.
  static constexpr auto JsonMembers() {
    using R = CreateRepoRequest;
    return std::make_tuple(json::Member("name", &R::name), json::Member("root_path", &R::root_path),
                           json::Member("db_filename", &R::db_filename),
                           json::Member("is_internal", &R::is_internal),
                           json::Member("external_device_name", &R::external_device_name),
                           json::Member("repo_type", &R::repo_type));
  }
};

// Absent and null keys both keep the stored value.
struct UpdateRepoRequest {
  std::optional<std::string> name;
  std::optional<bool> basic;

  static constexpr auto JsonMembers() {
    using R = UpdateRepoRequest;
    return std::make_tuple(json::Member("name", &R::name), json::Member("basic", &R::basic));
  }
};

// Appended piece by piece into one buffer: a listing of many repositories
// would otherwise build several temporary strings per row.
std::string ListSummary(const std::vector<models::Repository>& rows) {
  // Each row reserves 80 bytes beyond its text fields. The fixed labels and separators take 47
  // bytes, which leaves room for the id digits and the flag text.
  size_t size = 0;
  for (const models::Repository& r : rows) {
    size += 80 + r.Name.size() + r.RootPath.size() + r.DBFile.size() + r.ExternalDeviceName.size();
  }
  std::string out;
  out.reserve(size);
  for (const models::Repository& r : rows) {
    // A comma goes between rows, never before the first.
    if (!out.empty()) out += ',';
    out.append("{id=").append(std::to_string(r.ID)).append(",name=").append(r.Name);
    out.append(",root=").append(r.RootPath).append(",dbfile=").append(r.DBFile);
    out.append(",internal=").append(base::FormatBool(r.IsInternal));
    out.append(",extDevice=").append(r.ExternalDeviceName).append("}");
  }
  return out;
}

}  // namespace

void GetRepos(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, "GetRepos");
  // Refreshes metadata and lists the registry. Refresh problems come back as warnings and do not
  // fail the request.
  const repository::RegistryListing listed = repository::ListRefreshedRegistry(*services.registry);
  for (const base::Status& warning : listed.warnings) {
    base::Log("GetRepos: metadata refresh warning: " + warning.message());
  }
  if (listed.failure) {
    const std::string& cause = listed.failure->cause.message();
    // Only the first listing step reports as a query failure. Any other failing step is the
    // requery made after the refresh.
    if (listed.failure->step == repository::RegistryListingStep::kList) {
      base::Log("GetRepos: db query failed: " + cause);
      return ctx.JSONError(500, answers::kDBQueryFailed + cause);
    }
    base::Log("GetRepos: requery after metadata refresh failed: " + cause);
    return ctx.JSONError(500, answers::kDBRequeryFailed + cause);
  }
  const std::vector<models::Repository>* rows = listed.rows.get();
  // An empty registry logs its total and skips the summary.
  if (rows->empty()) {
    base::Log("GetRepos: success total=0");
  } else {
    base::Log("GetRepos: success total=" + std::to_string(rows->size()) +
              " repos=" + ListSummary(*rows));
  }
  ctx.JSON(200, json::ToJsonList(*rows));
}

namespace {

// The validated form of a create request (steps up to building the row).
struct CreatePlan {
  models::Repository row;
  std::string repo_type;  // normalized
};

// Decodes and validates the body, answering the error itself; nullopt then.
std::optional<CreatePlan> ParseCreateRequest(web::Context& ctx) {
  CreateRepoRequest req;
  base::Status decoded = json::DecodeBody(ctx.Body(), &req);
  if (!decoded.ok()) {
    base::Log("CreateRepo: invalid request body: " + decoded.message());
    ctx.JSONError(400, answers::kInvalidRequest);
    return std::nullopt;
  }
  // The name is trimmed of Unicode white space before logging and checking, so a name of only
  // spaces counts as empty.
  const std::string name = base::TrimUnicodeSpace(req.name);
  const std::string internal_text =
      req.is_internal.has_value() ? base::FormatBool(*req.is_internal) : "<nil>";
  base::Log("CreateRepo: request parsed name=" + base::Quote(name) +
            " root=" + base::Quote(req.root_path) + " dbfile=" + base::Quote(req.db_filename) +
            " internal=" + internal_text + " extDevice=" + base::Quote(req.external_device_name) +
            " repo_type=" + base::Quote(req.repo_type));
  if (name.empty()) {
    base::Log("CreateRepo: validation failed, empty name");
    ctx.JSONError(400, answers::kNameRequired);
    return std::nullopt;
  }

  base::StatusOr<std::string> root =
      fs::normalizeRepoRootPath(req.root_path, /*allow_empty=*/false);
  if (!root.ok()) {
    base::Log("CreateRepo: invalid root_path=" + base::Quote(req.root_path) +
              " error=" + root.status().message());
    ctx.JSONError(400, answers::kInvalidRoot + root.status().message());
    return std::nullopt;
  }
  const bool internal = req.is_internal.value_or(true);
  std::string device;
  // The device name is checked only for external repositories. An internal one stores an empty
  // device, whatever was sent.
  if (!internal) {
    base::StatusOr<std::string> normalized =
        fs::normalizeExternalDeviceName(req.external_device_name);
    if (!normalized.ok()) {
      base::Log("CreateRepo: invalid external_device_name=" +
                base::Quote(req.external_device_name) + " error=" + normalized.status().message());
      ctx.JSONError(400, answers::kInvalidDevice + normalized.status().message());
      return std::nullopt;
    }
    device = std::move(normalized).value();
  }
  base::StatusOr<std::string> repo_type = repository::normalizeCreateRepoType(req.repo_type);
  if (!repo_type.ok()) {
    ctx.JSONError(400, answers::kInvalidRepoType + repo_type.status().message());
    return std::nullopt;
  }

  CreatePlan plan;
  plan.repo_type = std::move(repo_type).value();
  plan.row.Name = name;
  plan.row.RootPath = std::move(root).value();
  plan.row.DBFile = req.db_filename;
  plan.row.IsInternal = internal;
  plan.row.ExternalDeviceName = std::move(device);
  // Repositories created here are never basic. Only an update can set that flag.
  plan.row.Basic = false;
  // This may replace an empty DBFile with a default, keep the given name, or refuse a name that
  // looks like an image file.
  switch (catalogue::ChooseNewRepoDBFile(&plan.row)) {
    case catalogue::NewRepoDBFile::kNamedLikeImage:
      base::Log("CreateRepo: db_filename refused dbfile=" + base::Quote(plan.row.DBFile));
      ctx.JSONError(400, answers::kDBFileLikeImage);
      return std::nullopt;
    case catalogue::NewRepoDBFile::kDefaulted:
      base::Log("CreateRepo: db_filename empty, fallback to default=" +
                base::Quote(plan.row.DBFile));
      break;
    case catalogue::NewRepoDBFile::kAsGiven:
      break;
  }
  return plan;
}

// The line of a stored row that is not where the request asked for.
void LogBindingMismatch(const models::Repository& want, const models::Repository& got) {
  base::Log("CreateRepo: persisted repository mismatch id=" + std::to_string(got.ID) +
            " requested_internal=" + base::FormatBool(want.IsInternal) +
            " actual_internal=" + base::FormatBool(got.IsInternal) +
            " requested_external_device=" + base::Quote(want.ExternalDeviceName) +
            " actual_external_device=" + base::Quote(got.ExternalDeviceName) + " requested_root=" +
            base::Quote(want.RootPath) + " actual_root=" + base::Quote(got.RootPath));
}

// Answers a creation that stopped, with its log line.
void AnswerCreationFailure(web::Context& ctx, const repository::RepoCreation& done,
                           const std::string& repo_type) {
  using repository::RepoCreationStep;
  // The caller has already checked that failure is set, so the dereference holds.
  const repository::RepoCreationFailure& f = *done.failure;
  const models::Repository& row = done.row;
  const std::string& cause = f.cause.message();
  const std::string id = std::to_string(row.ID);
  switch (f.step) {
    case RepoCreationStep::kLocation:
      // A location conflict is answered and logged by answerOverlap, using this handler's name.
      return answerOverlap(ctx, f.detail.location, "CreateRepo");
    case RepoCreationStep::kPrepareRoot:
      base::Log("CreateRepo: ensure repo root failed error=" + cause);
      return ctx.JSONError(500, answers::kPrepareRootFailed + cause);
    case RepoCreationStep::kInspectExisting:
      base::Log("CreateRepo: inspect existing repo db failed root=" + base::Quote(row.RootPath) +
                " dbfile=" + base::Quote(row.DBFile) + " error=" + cause);
      return ctx.JSONError(500, answers::kInspectFailed + cause);
    case RepoCreationStep::kInsert:
      base::Log("CreateRepo: insert failed: " + cause);
      return ctx.JSONError(500, answers::kInsertFailed + cause);
    case RepoCreationStep::kReload:
      base::Log("CreateRepo: reload after insert failed id=" + id + ": " + cause);
      return ctx.JSONError(500, answers::kReloadAfterInsertFailed + cause);
    case RepoCreationStep::kBindingMismatch:
      // The requested row is compared with the stored row that was found on reload.
      LogBindingMismatch(row, f.detail.stored);
      return ctx.JSONError(500, answers::kBindingMismatch);
    case RepoCreationStep::kBootstrap:
      base::Log("CreateRepo: bootstrap repo metadata failed id=" + id + ": " + cause);
      return ctx.JSONError(500, answers::kBootstrapFailed + cause);
    case RepoCreationStep::kPreset:
      base::Log("CreateRepo: apply repo type preset failed id=" + id +
                " type=" + base::Quote(repo_type) + ": " + cause);
      return ctx.JSONError(500, answers::kPresetFailed + cause);
    case RepoCreationStep::kReloadCreated:
      base::Log("CreateRepo: reload repository after bootstrap failed id=" + id + ": " + cause);
      return ctx.JSONError(500, answers::kReloadFailed + cause);
  }
}

}  // namespace

void CreateRepo(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, "CreateRepo");
  std::optional<CreatePlan> plan = ParseCreateRequest(ctx);
  if (!plan) return;
  // Only the row is moved away. repo_type stays valid in plan for the failure answer and the log,
  // while the row's final form is read from done.created.
  const repository::RepoCreation done = catalogue::RegisterRepository(
      *services.registry, services.journal, std::move(plan->row), plan->repo_type);
  if (done.failure) return AnswerCreationFailure(ctx, done, plan->repo_type);
  const bool imported = done.imported;
  // The created row can differ from the request, for example by its assigned ID and a defaulted
  // DBFile.
  const models::Repository* created = &done.created;

  base::Log("CreateRepo: insert success id=" + std::to_string(created->ID) +
            " name=" + base::Quote(created->Name) + " root=" + base::Quote(created->RootPath) +
            " dbfile=" + base::Quote(created->DBFile) +
            " internal=" + base::FormatBool(created->IsInternal) +
            " extDevice=" + base::Quote(created->ExternalDeviceName) + " repo_type=" +
            base::Quote(plan->repo_type) + " imported_repo_db=" + base::FormatBool(imported));
  // Answers with the created row as stored.
  ctx.JSON(200, json::ToJson(*created));
}

namespace {

// Answers an update that stopped, with its log line.
void AnswerUpdateFailure(web::Context& ctx, const std::string& id, const models::Repository& row,
                         const std::string& next_name, bool next_basic,
                         const repository::RepoUpdate& done) {
  using repository::RepoUpdateStep;
  // The operation name passed to answerStepFailure, which logs and answers the generic steps.
  static constexpr char kOp[] = "UpdateRepo";
  const repository::RepoUpdateFailure& f = *done.failure;
  const std::string& cause = f.cause.message();
  const models::Repository& got = done.stored;
  switch (f.step) {
    case RepoUpdateStep::kBasicRoot:
      base::Log("UpdateRepo: basic flag refused id=" + id + " root=" + base::Quote(row.RootPath) +
                " error=" + cause);
      // An outside root is answered with a fixed prefix followed by the cause.
      return ctx.JSONError(400, answers::kBasicRootOutside + cause);
    case RepoUpdateStep::kLeaveBasic:
      base::Log("UpdateRepo: basic flag refused id=" + id + " root=" + base::Quote(row.RootPath) +
                " error=" + cause);
      // Leaving basic is logged the same way, but the answer is the bare cause.
      return ctx.JSONError(400, cause);
    case RepoUpdateStep::kSaveRow:
      return answerStepFailure(ctx, kOp, "save failed", id, f.cause, 500, answers::kUpdateFailed);
    case RepoUpdateStep::kWriteMetadata:
      return answerStepFailure(ctx, kOp, "write repo_info failed", id, f.cause, 500,
                               answers::kUpdateMetadataFailed);
    case RepoUpdateStep::kSync:
      return answerStepFailure(ctx, kOp, "bootstrap repo metadata failed", id, f.cause, 500,
                               answers::kSyncFailed);
    case RepoUpdateStep::kReload:
      return answerStepFailure(ctx, kOp, "reload failed", id, f.cause, 500,
                               answers::kReloadUpdatedFailed);
    case RepoUpdateStep::kMismatch:
      base::Log("UpdateRepo: metadata write mismatch id=" + id +
                " expectedName=" + base::Quote(next_name) + " actualName=" + base::Quote(got.Name) +
                " expectedBasic=" + base::FormatBool(next_basic) +
                " actualBasic=" + base::FormatBool(got.Basic));
      // The answer shows both the expected and the stored name and basic values.
      return ctx.JSONError(500, "metadata sync mismatch: expected (name=" + base::Quote(next_name) +
                                    ",basic=" + base::FormatBool(next_basic) +
                                    ") got (name=" + base::Quote(got.Name) +
                                    ",basic=" + base::FormatBool(got.Basic) + ")");
  }
}

}  // namespace

void UpdateRepo(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, "UpdateRepo");
  const std::string id = ctx.Param("id");
  if (id.empty()) return ctx.JSONError(400, answers::kMissingID);

  UpdateRepoRequest req;
  base::Status decoded = json::DecodeBody(ctx.Body(), &req);
  if (!decoded.ok()) {
    base::Log("UpdateRepo: invalid request body id=" + id + " error=" + decoded.message());
    return ctx.JSONError(400, answers::kInvalidRequest);
  }
  // An update must name at least one of the two keys. A body like "{}" is refused.
  if (!req.name.has_value() && !req.basic.has_value()) {
    return ctx.JSONError(400, answers::kNameOrBasic);
  }
  std::optional<std::string> requested_name;
  if (req.name.has_value()) {
    requested_name = base::TrimUnicodeSpace(*req.name);
    // As on creation, a trimmed name that comes out empty is refused.
    if (requested_name->empty()) {
      base::Log("UpdateRepo: validation failed id=" + id + " empty name");
      return ctx.JSONError(400, answers::kNameRequired);
    }
  }

  // Answers an unknown repository or a failed query by itself, returning nullopt in that case.
  std::optional<models::Repository> loaded = repositoryOrAnswer(
      ctx, services, id,
      {answers::kRepoNotFound, answers::kDBQueryFailed, "UpdateRepo: repo not found id=" + id,
       "UpdateRepo: query failed id=" + id});
  if (!loaded) return;
  const models::Repository& row = *loaded;
  // A key that was not sent keeps the stored value. For example, only basic=true keeps the current
  // name.
  const std::string next_name = requested_name.value_or(row.Name);
  const bool next_basic = req.basic.value_or(row.Basic);
  const repository::RepoUpdate done =
      repository::UpdateRepository(*services.registry, row, next_name, next_basic);
  if (done.failure) return AnswerUpdateFailure(ctx, id, row, next_name, next_basic, done);
  const models::Repository& stored = done.stored;
  // Three outcomes log differently: registry_only (no root path, only the global cache was
  // written), a real change, and an unchanged row, which logs nothing. All three answer 200 with
  // the stored row.
  if (done.registry_only) {
    base::Log("UpdateRepo: root_path unset, updated global cache only id=" + id +
              " oldName=" + base::Quote(row.Name) + " newName=" + base::Quote(stored.Name) +
              " oldBasic=" + base::FormatBool(row.Basic) +
              " newBasic=" + base::FormatBool(stored.Basic));
  } else if (!done.unchanged) {
    base::Log("UpdateRepo: success id=" + id + " oldName=" + base::Quote(row.Name) +
              " newName=" + base::Quote(stored.Name) + " oldBasic=" + base::FormatBool(row.Basic) +
              " newBasic=" + base::FormatBool(stored.Basic));
  }
  ctx.JSON(200, json::ToJson(stored));
}

void DeleteRepo(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, "DeleteRepo");
  const std::string id = ctx.Param("id");
  if (id.empty()) return ctx.JSONError(400, answers::kMissingID);

  // Text that is no unsigned decimal key matches no row: nothing to delete.
  if (std::optional<uint64_t> key = parseUnsignedID(id)) {
    if (base::Status deleted = repository::RemoveRegistryRow(*services.registry, *key);
        !deleted.ok()) {
      base::Log("DeleteRepo: delete failed id=" + id + " error=" + deleted.message());
      return ctx.JSONError(500, answers::kDeleteFailed + deleted.message());
    }
  }
  // Non-numeric ids reach this point too, so they also log success and answer 204.
  base::Log("DeleteRepo: success id=" + id);
  ctx.Status(204);
}

}  // namespace handlers
