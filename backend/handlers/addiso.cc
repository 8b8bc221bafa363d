/*
 * Answers the two add-ISO endpoints. Each handler finds its repository, takes a path from the
 * request, and passes both to catalogue::AddRecordOnRequest. It then turns the RecordAddition it
 * gets back into a reply: 201 with the record on success, otherwise a status and text chosen from
 * the failure's step and placement detail. answerPlacementFailure serves both endpoints, and
 * PlacementTexts carries what differs between them: the conflict text, the outside-home text and
 * whether open-flow lines are written. CreateISOs also writes a line at each of its own steps when
 * the request belongs to the open flow.
 */
#include "handlers/addiso.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "catalogue/record_addition.h"
#include "fs/source_path.h"
#include "handlers/file_fault_answer.h"
#include "handlers/open_flow_logs.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "repository/basic_repository.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
// Texts ending in ": " are prefixes; the failure cause's message is appended after them.
constexpr char kSourceNotFound[] = "source file not found";
constexpr char kSourceIsDirectory[] = "source path is a directory";
constexpr char kStatSourceFailed[] = "stat source file failed: ";
constexpr char kOnlyISO[] = "only .iso files are supported";
constexpr char kTargetOutOfRoot[] = "target path out of repo root";
constexpr char kPrepareFolderFailed[] = "prepare target folder failed: ";
constexpr char kAllocateFailed[] = "allocate target path failed: ";
constexpr char kCopyFailed[] = "copy source file failed: ";
constexpr char kRelativePathFailed[] = "resolve repo relative path failed: ";
constexpr char kQueryExistingFailed[] = "query existing repo iso failed: ";
constexpr char kStatTargetFailed[] = "stat target file failed: ";
constexpr char kCreateFailed[] = "create repo iso failed: ";
constexpr char kInvalidRequest[] = "invalid request";
constexpr char kPathRequired[] = "path required";
constexpr char kAlreadyExists[] = "repo iso already exists";
constexpr char kAdded[] = "repo iso added";
constexpr char kQueryBasicFailed[] = "query basic repository failed: ";
constexpr char kPrepareBasicDBFailed[] = "prepare basic repo db failed: ";
// This and the next text are used only by CreateISOs, whose conflict and outside-root answers
// differ from CreateRepoISO's.
constexpr char kLegacyAlreadyExists[] = "ISO文件已存在";
constexpr char kLegacyOutsideRoot[] = "path required and must be under internal root";
constexpr char kPrepareDBFailed[] = "prepare repo db failed: ";
}  // namespace answers

// What differs between the two add operations' answers to a placement.
struct PlacementTexts {
  // The "error" of the 409 for a path already catalogued.
  std::string_view conflict_error;
  // The 400 for a source that leaves the home root once its links are
  // resolved: the operation's answer for a path outside the home root.
  std::string_view outside_home_error;
  // Whether the conflict and database failures are written to the open-flow log.
  bool open_flow = false;
};

// The answer to a placement that stopped, after its open-flow line where the
// operation writes one.
void answerPlacementFailure(web::Context& ctx, const catalogue::RecordAdditionFailure& failed,
                            const PlacementTexts& texts) {
  using catalogue::PlacementError;
  // Read before the step is examined because most 500 answers append it to a fixed prefix.
  const std::string& cause = failed.cause.message();
  // When answerPathFault returns true it has taken the cause, and the placement step is never
  // consulted. Only when it returns false does the step pick the reply.
  if (answerPathFault(ctx, failed.cause)) return;
  // Problems with what the client asked for get 400 or 404 with a fixed text. Failures in the
  // server's own steps get 500 with the cause appended.
  switch (failed.detail.placement_step) {
    case PlacementError::kSourceNotFound:
      return ctx.JSONError(404, answers::kSourceNotFound);
    case PlacementError::kSourceOutsideHome:
      // The text belongs to the operation: "path required" for CreateRepoISO and the legacy
      // under-internal-root text for CreateISOs. A link that leads out of the home root therefore
      // reads the same as a path typed outside it.
      return ctx.JSONError(400, texts.outside_home_error);
    case PlacementError::kSourceNotRegular:
      return ctx.JSONError(400, answers::kSourceIsDirectory);
    case PlacementError::kSourceNotFile:
      // A source that exists but is neither a directory nor a regular file, such as a FIFO, has
      // its own text.
      return ctx.JSONError(400, kSourceNotRegularText);
    case PlacementError::kSourceStat:
      return ctx.JSONError(500, answers::kStatSourceFailed + cause);
    case PlacementError::kNotISO:
      return ctx.JSONError(400, answers::kOnlyISO);
    case PlacementError::kTargetOutOfRoot:
      return ctx.JSONError(400, answers::kTargetOutOfRoot);
    case PlacementError::kPrepareFolder:
      return ctx.JSONError(500, answers::kPrepareFolderFailed + cause);
    case PlacementError::kAllocateTarget:
      return ctx.JSONError(500, answers::kAllocateFailed + cause);
    case PlacementError::kCopy:
      // The source went while it was being copied.
      if (failed.cause.IsNotFound()) return ctx.JSONError(404, answers::kSourceNotFound);
      // Any other copy failure is the server's, so it gets 500 with the cause.
      return ctx.JSONError(500, answers::kCopyFailed + cause);
    case PlacementError::kRepoRetired:
      // A retired repository is answered with the cause itself as the error text, with no prefix.
      return ctx.JSONError(409, cause);
    case PlacementError::kRelativePath:
      return ctx.JSONError(500, answers::kRelativePathFailed + cause);
    case PlacementError::kAlreadyCatalogued:
      if (texts.open_flow) {
        // The cast to unsigned long long keeps the argument matched to %llu whatever width
        // existing_id has.
        openFlowLogf("conflict existing iso id=%llu rel=%s",
                     static_cast<unsigned long long>(failed.detail.placement.existing_id),
                     base::Quote(failed.detail.placement.rel).c_str());
      }
      // Built with ctx.JSON rather than JSONError so the reply can carry the existing record's id
      // beside the error text; the tests compare this body as raw text.
      return ctx.JSON(409, json::Map({{"error", std::string(texts.conflict_error)},
                                      {"id", failed.detail.placement.existing_id}}));
    case PlacementError::kQueryExisting:
      if (texts.open_flow) {
        openFlowLogf("query existing repo iso failed rel=%s err=%s",
                     base::Quote(failed.detail.placement.rel).c_str(), cause.c_str());
      }
      // The failed lookup of an existing record is logged with the home-relative path before the
      // 500.
      return ctx.JSONError(500, answers::kQueryExistingFailed + cause);
    case PlacementError::kStatTarget:
      // A file added in place that another client moved or deleted while
      // the add waited for the catalogue.
      if (failed.cause.IsNotFound()) return ctx.JSONError(404, answers::kSourceNotFound);
      // Any other stat failure on the target is a 500 with its cause.
      return ctx.JSONError(500, answers::kStatTargetFailed + cause);
    case PlacementError::kInsert:
      if (texts.open_flow) {
        openFlowLogf("create repo iso failed rel=%s err=%s",
                     base::Quote(failed.detail.placement.rel).c_str(), cause.c_str());
      }
      // The insert's cause is appended as it is, so a database abort message such as "adds
      // refused" reaches the client.
      return ctx.JSONError(500, answers::kCreateFailed + cause);
  }
}

// CreateRepoISO's answer to an addition that stopped.
void answerRepoAdditionFailure(web::Context& ctx, const catalogue::RecordAdditionFailure& failed) {
  using Step = catalogue::RecordAdditionStep;
  switch (failed.step) {
    case Step::kOpenDB:
      // A failure to open the repository's database is answered with 400 here, not 500.
      return ctx.JSONError(400, answers::kPrepareDBFailed + failed.cause.message());
    case Step::kInvalidBody:
      // CreateRepoISO passes no path when its body does not decode, and that comes back as this
      // step.
      return ctx.JSONError(400, answers::kInvalidRequest);
    case Step::kSourcePath:
      // A path the resolver refused, an empty one included, is answered "path required".
      return ctx.JSONError(400, answers::kPathRequired);
    case Step::kPlace:
      // Uses kPathRequired as the outside-home text too, so both refusals read alike, and writes
      // no open-flow lines.
      return answerPlacementFailure(
          ctx, failed, {answers::kAlreadyExists, answers::kPathRequired, /*open_flow=*/false});
  }
}

// CreateISOs' answer to an addition of `input` that stopped, after its
// open-flow line when `flow`.
void answerBasicAdditionFailure(web::Context& ctx, const catalogue::RecordAdditionFailure& failed,
                                const std::string& input, bool flow) {
  using Step = catalogue::RecordAdditionStep;
  // Shared by the database and source-path steps below, each of which may log it before answering.
  const std::string& cause = failed.cause.message();
  switch (failed.step) {
    case Step::kOpenDB:
      if (flow) openFlowLogf("open scoped repo db failed: %s", cause.c_str());
      return ctx.JSONError(400, answers::kPrepareBasicDBFailed + cause);
    case Step::kInvalidBody:  // CreateISOs always passes its input
      return ctx.JSONError(400, answers::kPathRequired);
    case Step::kSourcePath:
      if (flow) {
        openFlowLogf("resolve internal source failed input=%s err=%s", base::Quote(input).c_str(),
                     cause.c_str());
      }
      // Unlike CreateRepoISO, a refused source path gets the legacy under-internal-root text. In
      // the open flow the raw input and the cause are logged first.
      return ctx.JSONError(400, answers::kLegacyOutsideRoot);
    case Step::kPlace:
      // The flow flag passes through, so conflict, lookup and insert failures are logged only in
      // the open flow.
      return answerPlacementFailure(
          ctx, failed, {answers::kLegacyAlreadyExists, answers::kLegacyOutsideRoot, flow});
  }
}

}  // namespace

// When loadRepositoryOrAnswer returns nothing it has already replied, so the handler just returns.
// The repository is loaded before the body is read, which is why a body that is not JSON sent to
// an unknown id gets 404.
void CreateRepoISO(web::Context& ctx, const Services& services) {
  std::optional<models::Repository> repo = loadRepositoryOrAnswer(ctx, services);
  if (!repo) return;
  createRepoISORequest req;
  std::optional<std::string_view> path;
  // A body that fails to decode leaves path unset rather than being answered here. A decoded empty
  // "path" is passed on as an empty view.
  if (json::DecodeBody(ctx.Body(), &req).ok()) path = req.Path;
  const catalogue::RecordAddition added =
      catalogue::AddRecordOnRequest(*services.registry, services.journal, *repo, path);
  if (added.failure) return answerRepoAdditionFailure(ctx, *added.failure);
  // "source" is the home-relative form of the request path. The record's own path is relative to
  // the repository root, for example manual_added/b.iso when the file was copied.
  ctx.JSON(201, json::Map({{"message", answers::kAdded},
                           {"repo_id", repo->ID},
                           {"source", added.source.rel},
                           {"copied", added.copied},
                           {"repo_iso", json::ToJson(added.record)}}));
}

void CreateISOs(web::Context& ctx, const Services& services) {
  // Read once, so every log line of one request follows the same choice.
  const bool flow = isOpenFlow(ctx);
  if (flow) {
    openFlowLogf("CreateISOs start full_path=%s url=%s", base::Quote(ctx.Path()).c_str(),
                 base::Quote(ctx.RequestURL()).c_str());
  }
  const std::string input = parseAddISOPath(ctx);
  // parseAddISOPath has already trimmed the input, so a blank path is refused here, before the
  // basic repository is looked up.
  if (input.empty()) {
    if (flow) openFlowLogf("reject missing input path");
    return ctx.JSONError(400, answers::kPathRequired);
  }
  if (flow) openFlowLogf("parsed input path=%s", base::Quote(input).c_str());

  // A missing basic repository is a 500 carrying the lookup's message, for example "record not
  // found".
  base::StatusOr<models::Repository> repo = loadBasicRepository(services);
  if (!repo.ok()) {
    if (flow) openFlowLogf("load basic repository failed: %s", repo.status().message().c_str());
    return ctx.JSONError(500, answers::kQueryBasicFailed + repo.status().message());
  }
  if (flow) {
    openFlowLogf("basic repo resolved id=%llu name=%s", static_cast<unsigned long long>(repo->ID),
                 base::Quote(repo->Name).c_str());
  }
  // Left empty outside the open flow; when set, it is handed to the addition so the resolved
  // source can be logged.
  catalogue::SourceResolved log_source;
  if (flow) {
    log_source = [](const fs::InternalSourcePath& source) {
      openFlowLogf("source resolved rel=%s abs=%s", base::Quote(source.rel).c_str(),
                   base::Quote(source.abs).c_str());
    };
  }
  // The same addition as CreateRepoISO. Here the input is known to be non-empty.
  const catalogue::RecordAddition added =
      catalogue::AddRecordOnRequest(*services.registry, services.journal, *repo, input, log_source);
  if (added.failure) return answerBasicAdditionFailure(ctx, *added.failure, input, flow);
  const models::RepoISO& record = added.record;
  if (flow) {
    openFlowLogf("success repo_id=%llu iso_id=%llu rel=%s copied=%s",
                 static_cast<unsigned long long>(repo->ID),
                 static_cast<unsigned long long>(record.ID), base::Quote(record.Path).c_str(),
                 base::FormatBool(added.copied));
  }
  // "mountpath", "md5" and "ismounted" are fixed values. The record has only just been inserted,
  // and its digest is filled in later by background work.
  ctx.JSON(201, json::Map({{"id", record.ID},
                           {"filename", record.FileName},
                           {"path", record.Path},
                           {"mountpath", ""},
                           {"md5", ""},
                           {"tags", record.Tags},
                           {"ismounted", false},
                           {"repo_id", repo->ID},
                           {"source", added.source.rel},
                           {"copied", added.copied}}));
}

// Each value is trimmed before the empty check. A body of {"path": " "} or a query of file=%20
// therefore counts as absent, and the next source is tried.
std::string parseAddISOPath(const web::Context& ctx) {
  legacyAddISORequest req;
  if (json::DecodeBody(ctx.Body(), &req).ok()) {
    std::string path = base::TrimASCIISpace(req.Path);
    if (!path.empty()) return path;
  }
  for (const char* key : {"file", "path"}) {
    std::string value = base::TrimASCIISpace(ctx.Query(key));
    if (!value.empty()) return value;
  }
  return std::string();
}

base::StatusOr<models::Repository> loadBasicRepository(const Services& services) {
  return repository::findBasicRepository(services.registry->Main());
}

}  // namespace handlers
