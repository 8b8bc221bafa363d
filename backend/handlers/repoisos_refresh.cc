/*
 * Answers a request to refresh one catalogue record: it trims the two ids, finds the repository,
 * hands the work to catalogue::RefreshRecordOnRequest and turns the result into one of three
 * answers. A failure is answered by the step at which the refresh stopped, a record whose file is
 * missing or not a regular file gets a 200 saying it can be deleted, and otherwise the 200 reports
 * the relocation and which of size and digest were filled in. All answer texts are kept in one
 * namespace so each is written once.
 */
#include "handlers/repoisos_refresh.h"

#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/record_refresh.h"
#include "handlers/file_fault_answer.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "models/repository.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
// Texts that end in ": " are prefixes; the cause's message is appended to them.
constexpr char kPrepareDBFailed[] = "prepare repo db failed: ";
constexpr char kLoadRepoInfoFailed[] = "load repo info failed: ";
constexpr char kRecordNotFound[] = "repo iso record not found";
constexpr char kQueryRecordFailed[] = "query repo iso failed: ";
constexpr char kInvalidSourcePath[] = "invalid source path: ";
constexpr char kStatFileFailed[] = "stat file failed: ";
constexpr char kUpdateMissingFailed[] = "update missing flag failed: ";
constexpr char kRelocateFailed[] = "relocate by flags failed: ";
constexpr char kInvalidRelocatedPath[] = "invalid relocated path: ";
constexpr char kStatRelocatedFailed[] = "stat relocated file failed: ";
constexpr char kMD5Failed[] = "calculate md5 failed: ";
constexpr char kUpdateMetadataFailed[] = "update metadata failed: ";
constexpr char kReloadFailed[] = "reload record failed: ";
constexpr char kMissingIDs[] = "missing id or isoId";
constexpr char kRepoNotFound[] = "repo not found";
constexpr char kQueryRepoFailed[] = "query repo failed: ";
constexpr char kRefreshed[] = "record metadata refreshed";
}  // namespace answers

// The answer that tells the front end the record can go. Given the
// relocation that ran first, it also says that the path moved and which
// rule matched, with its keys sorted.
void answerDeletable(web::Context& ctx, const std::string& message, const models::RepoISO& record,
                     const catalogue::RepoISORelocation* relocation) {
  // Nothing was measured for a missing file, so both update flags are always false here.
  json::Value reply = json::Map({{"message", message},
                                 {"exists", false},
                                 {"can_delete", true},
                                 {"md5_updated", false},
                                 {"size_updated", false},
                                 {"record", json::ToJson(record)}});
  if (relocation != nullptr) {
    reply["path_moved"] = true;
    reply["move_matched_type"] = relocation->match_type;
    reply["move_matched_keyword"] = relocation->keyword;
    // Sorted only when the relocation keys are added; without them the order built above stands.
    reply = json::SortedKeys(std::move(reply));
  }
  ctx.JSON(200, reply);
}

// The reply's message for a record that can be deleted.
std::string deletableMessage(const catalogue::RecordRefresh& done) {
  // Names the path that was examined, the relocated one or the stored one, for the two messages
  // that use it.
  const std::string what = done.relocated_missing ? "relocated path" : "path";
  // Dereferences done.missing without a check; the handler calls this only when done.missing is
  // set.
  switch (*done.missing) {
    case catalogue::MissingReason::kAbsent:
      // An absent file gets its own wording: with no relocation the message is "file missing;
      // record can be deleted".
      return (done.relocated_missing ? "relocated path missing" : "file missing") +
             std::string("; record can be deleted");
    case catalogue::MissingReason::kDirectory:
      return what + " is directory; record can be deleted";
    case catalogue::MissingReason::kNotFile:
      return what + " is not a regular file; record can be deleted";
  }
  // Reached only for a value outside the three reasons, and then the message is just the noun.
  return what;
}

// Answers a refresh that stopped.
void answerRefreshFailure(web::Context& ctx, const catalogue::RefreshFailure& f) {
  using catalogue::RefreshStep;
  // A reference into the failure, valid as long as f is.
  const std::string& cause = f.cause.message();
  switch (f.step) {
    case RefreshStep::kOpenDB:
      return ctx.JSONError(400, answers::kPrepareDBFailed + cause);
    case RefreshStep::kRepoInfo:
      return ctx.JSONError(500, answers::kLoadRepoInfoFailed + cause);
    case RefreshStep::kLookup:
      // answerLookupFailure picks the 404 text for a missing record and the 500 prefix for any
      // other lookup error.
      return answerLookupFailure(ctx, f.cause,
                                 {answers::kRecordNotFound, answers::kQueryRecordFailed});
    case RefreshStep::kSourcePath:
      return ctx.JSONError(400, answers::kInvalidSourcePath + cause);
    // A failure to reach the storage root is reported with the same text as a failed stat.
    case RefreshStep::kStorageRoot:
      return ctx.JSONError(500, answers::kStatFileFailed + cause);
    case RefreshStep::kExamine:
      // answerPathFault answers some causes itself and returns true when it did; any other cause
      // falls through to the 500 below.
      if (answerPathFault(ctx, f.cause)) return;
      return ctx.JSONError(500, answers::kStatFileFailed + cause);
    case RefreshStep::kMarkMissing:
      return ctx.JSONError(500, answers::kUpdateMissingFailed + cause);
    case RefreshStep::kRelocate:
      if (answerPathFault(ctx, f.cause)) return;
      // A file that vanished while it was being relocated answers 409 with the shared "gone
      // meanwhile" text instead of a 500.
      if (f.cause.IsNotFound()) return ctx.JSONError(409, kFileGoneMeanwhileText);
      return ctx.JSONError(500, answers::kRelocateFailed + cause);
    case RefreshStep::kRelocatedPath:
      return ctx.JSONError(400, answers::kInvalidRelocatedPath + cause);
    case RefreshStep::kExamineRelocated:
      return ctx.JSONError(500, answers::kStatRelocatedFailed + cause);
    case RefreshStep::kDigest:
      return ctx.JSONError(500, answers::kMD5Failed + cause);
    case RefreshStep::kStore:
      return ctx.JSONError(500, answers::kUpdateMetadataFailed + cause);
    case RefreshStep::kReload:
      return ctx.JSONError(500, answers::kReloadFailed + cause);
    case RefreshStep::kRecordGone:
      // Another request removed the record or changed its path during the refresh, so no cause is
      // attached.
      return ctx.JSONError(404, answers::kRecordNotFound);
  }
}

}  // namespace

void RefreshRepoISORecord(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, "RefreshRepoISORecord");
  // Trimmed, so "%205%20" is accepted as 5; an id of blanks becomes empty and answers 400.
  const std::string repo_text = base::TrimASCIISpace(ctx.Param("id"));
  const std::string iso_text = base::TrimASCIISpace(ctx.Param("isoId"));
  if (repo_text.empty() || iso_text.empty()) return ctx.JSONError(400, answers::kMissingIDs);

  // repositoryOrAnswer sends the 404 or 500 itself and returns no value, so the handler just
  // returns.
  std::optional<models::Repository> repo = repositoryOrAnswer(
      ctx, services, repo_text, {answers::kRepoNotFound, answers::kQueryRepoFailed});
  if (!repo) return;
  const catalogue::RecordRefresh done = catalogue::RefreshRecordOnRequest(
      *services.registry, services.journal, *repo, parseUnsignedID(iso_text));
  if (done.failure) return answerRefreshFailure(ctx, *done.failure);
  if (done.missing) {
    // The relocation is passed only when the relocated path was the one found missing, so only
    // then does the answer say that the path moved.
    return answerDeletable(ctx, deletableMessage(done), done.record,
                           done.relocated_missing ? &done.relocation : nullptr);
  }
  // The relocation fields are always in this answer; when nothing moved, path_moved is false and
  // the match type and keyword are empty.
  const catalogue::RepoISORelocation& relocation = done.relocation;
  ctx.JSON(200, json::Map({{"message", answers::kRefreshed},
                           {"auto_normalize", done.auto_normalize},
                           {"exists", true},
                           {"can_delete", false},
                           {"path_moved", relocation.moved},
                           {"move_matched_type", relocation.match_type},
                           {"move_matched_keyword", relocation.keyword},
                           {"md5_updated", done.md5_updated},
                           {"size_updated", done.size_updated},
                           {"record", json::ToJson(done.record)}}));
}

}  // namespace handlers
