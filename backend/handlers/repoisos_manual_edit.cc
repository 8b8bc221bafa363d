/*
 * Handles a manual edit of one catalogue record. It reads the two route ids as they stand, decodes
 * the JSON body and hands both to catalogue::EditRecordOnRequest. It then turns the returned
 * ManualEditResult into one HTTP answer. A result that carries a failure is mapped by its step
 * onto a status, a text and log lines (answerFailure, answerLookup). A success is answered by
 * answerRelocated when the result's auto_normalize is set, and by answerFlagsOnly otherwise. A
 * body that fails to decode is not answered at once: it travels as a failed StatusOr, so the
 * catalogue reports it only after the repository and record lookups.
 */
#include "handlers/repoisos_manual_edit.h"

#include <cinttypes>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "catalogue/manual_edit.h"
#include "handlers/file_fault_answer.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "models/repoiso.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
// Texts ending in ": " are prefixes, and the failure's cause is appended to them; the others are
// sent as they stand.
constexpr char kMissingIDs[] = "missing id or isoId";
constexpr char kRepoNotFound[] = "repo not found";
constexpr char kQueryRepoFailed[] = "db query failed: ";
constexpr char kPrepareDBFailed[] = "prepare repo db failed: ";
constexpr char kLoadRepoInfoFailed[] = "load repo info failed: ";
constexpr char kRecordNotFound[] = "repo iso record not found";
constexpr char kQueryRecordFailed[] = "query repo iso failed: ";
constexpr char kInvalidRequest[] = "invalid request";
constexpr char kInvalidSourcePath[] = "invalid source path: ";
constexpr char kSourceFileNotFound[] = "source file not found";
constexpr char kInvalidTarget[] = "invalid target path: ";
constexpr char kInvalidRenameTarget[] = "invalid rename target path: ";
constexpr char kMoveFailed[] = "move file failed: ";
constexpr char kRenameFailed[] = "rename file failed: ";
constexpr char kUpdateFailed[] = "update repo iso failed: ";
constexpr char kUpdateFlagsFailed[] = "update repo iso record failed: ";
constexpr char kReloadFailed[] = "reload repo iso failed: ";
constexpr char kApplied[] = "manual edit applied";
}  // namespace answers

using catalogue::ManualEditError;

// Prefixes every log line of this file and is the operation name given to logRequestStart.
constexpr char kOp[] = "ManualEditRepoISO";

// Writes e.g. "ManualEditRepoISO: done repo=3 ...", the form the tests search the captured log
// for.
void logLine(const std::string& line) { base::Log(std::string(kOp) + ": " + line); }

// The request's id texts; the log lines show them as far as a NUL.
struct EditIDs {
  // Raw route parameter, not trimmed, so "%20" followed by an id reaches the lookup and answers
  // "repo not found".
  std::string repo_text;
  std::string iso_text;
};

// The answers to a lookup of the repository or of the record that failed,
// after their log lines.
void answerLookup(web::Context& ctx, const EditIDs& ids, const catalogue::ManualEditFailure& f) {
  const char* repo_c = ids.repo_text.c_str();
  const std::string op = kOp;
  // A repository lookup takes the repository texts; every other step routed here is answered with
  // the record texts. Both answer texts and both log lines are handed over so that
  // answerLookupFailure can choose from the cause.
  if (f.step == ManualEditError::kRepoLookup) {
    return answerLookupFailure(
        ctx, f.cause,
        {answers::kRepoNotFound, answers::kQueryRepoFailed, op + ": repo not found id=" + repo_c,
         op + ": query repo failed id=" + repo_c});
  }
  // E.g. "repo=3 iso=7", shared by the not-found log line and the query-failed log line.
  const std::string record_of = std::string("repo=") + repo_c + " iso=" + ids.iso_text.c_str();
  answerLookupFailure(
      ctx, f.cause,
      {answers::kRecordNotFound, answers::kQueryRecordFailed,
       op + ": iso record not found " + record_of, op + ": query iso failed " + record_of});
}

// The answer, after its log lines, to an edit that stopped; the texts differ
// between the branch that relocates and the one that keeps the folder.
void answerFailure(web::Context& ctx, const EditIDs& ids, const catalogue::ManualEditResult& done) {
  // Only called when done.failure is set, so the dereference relies on the check in
  // ManualEditRepoISO.
  const catalogue::ManualEditFailure& failed = *done.failure;
  const catalogue::ManualEditDetail& at = failed.detail;
  const char* repo_c = ids.repo_text.c_str();
  const char* iso_c = ids.iso_text.c_str();
  // Picks between the relocation texts ("move", "update repo iso failed") and the in-place texts
  // ("rename", "update repo iso record failed").
  const bool relocating = done.auto_normalize;
  const std::string& cause = failed.cause.message();
  // First switch: the steps before any file work, each logged and answered before path faults are
  // considered. An invalid body answers only "invalid request" and keeps the decoder's cause for
  // the log.
  switch (failed.step) {
    case ManualEditError::kRepoLookup:
    case ManualEditError::kRecordLookup:
      return answerLookup(ctx, ids, failed);
    case ManualEditError::kOpenDB:
      logLine(base::StrFormat("open scoped db failed repo=%s error=%s", repo_c, cause.c_str()));
      return ctx.JSONError(400, answers::kPrepareDBFailed + cause);
    case ManualEditError::kRepoInfo:
      logLine(base::StrFormat("load repo info failed repo=%s error=%s", repo_c, cause.c_str()));
      return ctx.JSONError(500, answers::kLoadRepoInfoFailed + cause);
    case ManualEditError::kInvalidBody:
      logLine(
          base::StrFormat("invalid request repo=%s iso=%s error=%s", repo_c, iso_c, cause.c_str()));
      return ctx.JSONError(400, answers::kInvalidRequest);
    default:
      break;
  }
  // For every later step, a cause that answerPathFault recognises is answered there; only
  // otherwise does the step decide.
  if (answerPathFault(ctx, failed.cause)) return;
  switch (failed.step) {
    // The cause's own message is the answer, e.g. "target_type must be os, entertainment or
    // others" for Body("disk").
    case ManualEditError::kInvalidRequest:
    case ManualEditError::kInvalidName:
      return ctx.JSONError(400, cause);
    case ManualEditError::kRecordGone:
      return ctx.JSONError(404, answers::kRecordNotFound);
    case ManualEditError::kReadRecord:
      return ctx.JSONError(500, answers::kQueryRecordFailed + cause);
    case ManualEditError::kInvalidSource:
      return ctx.JSONError(400, answers::kInvalidSourcePath + cause);
    case ManualEditError::kSourceNotFound:
      return ctx.JSONError(400, answers::kSourceFileNotFound);
    case ManualEditError::kSourceNotFile:
      // Shares its text with the move route through file_fault_answer.h.
      return ctx.JSONError(400, kSourceNotRegularText);
    case ManualEditError::kInvalidTarget:
      return ctx.JSONError(
          400, (relocating ? answers::kInvalidTarget : answers::kInvalidRenameTarget) + cause);
    case ManualEditError::kMove:
      logLine(base::StrFormat("%s failed repo=%s iso=%s source=%s target=%s error=%s",
                              relocating ? "move" : "rename", repo_c, iso_c,
                              base::Quote(at.source).c_str(), base::Quote(at.target).c_str(),
                              cause.c_str()));
      // A not-found cause while moving answers 409 with the shared "gone meanwhile" text rather
      // than 500.
      if (failed.cause.IsNotFound()) return ctx.JSONError(409, kFileGoneMeanwhileText);
      return ctx.JSONError(500,
                           (relocating ? answers::kMoveFailed : answers::kRenameFailed) + cause);
    case ManualEditError::kUpdate:
      // A failed move back is logged first, with where the file now lies (moved_to) and where it
      // should have returned (source), before the update failure itself.
      if (!at.move_back.ok()) {
        logLine(base::StrFormat("move back failed repo=%s iso=%s file=%s source=%s error=%s",
                                repo_c, iso_c, base::Quote(at.moved_to).c_str(),
                                base::Quote(at.source).c_str(), at.move_back.message().c_str()));
      }
      logLine(base::StrFormat("%s failed repo=%s iso=%s error=%s",
                              relocating ? "update row" : "update flags", repo_c, iso_c,
                              cause.c_str()));
      // Another request deleted the record meanwhile; the file went back.
      if (failed.cause.IsNotFound()) return ctx.JSONError(404, answers::kRecordNotFound);
      return ctx.JSONError(
          500, (relocating ? answers::kUpdateFailed : answers::kUpdateFlagsFailed) + cause);
    case ManualEditError::kReload:
      logLine(base::StrFormat("reload row failed repo=%s iso=%s error=%s", repo_c, iso_c,
                              cause.c_str()));
      return ctx.JSONError(500, answers::kReloadFailed + cause);
    default:  // the steps before the edit, answered above
      return;
  }
}

// Logs the done line with every path quoted. In LogsStartAndDoneLines, "in/ubuntu-22.04.iso" logs
// final="OS/Linux/Ubuntu/ubuntu-22.04.iso" with matchType and keyword "ubuntu".
void answerRelocated(web::Context& ctx, const catalogue::ManualEditResult& done) {
  logLine(base::StrFormat(
      "done repo=%" PRIu64 " iso=%" PRIu64
      " type=%s mode=%s moved=%s source=%s final=%s db=%s abs=%s matchType=%s keyword=%s",
      done.repo_id, done.record.ID, done.req.TargetType.c_str(), done.req.NameMode.c_str(),
      base::FormatBool(done.moved.moved), base::Quote(done.source).c_str(),
      base::Quote(done.moved.rel_path).c_str(), base::Quote(done.db_path).c_str(),
      base::Quote(done.moved.abs_path).c_str(), base::Quote(done.dir.matched_type).c_str(),
      base::Quote(done.dir.matched_keyword).c_str()));
  // auto_normalize is written as the literal true because this function is only reached when
  // done.auto_normalize is set.
  ctx.JSON(200, json::Map({{"message", answers::kApplied},
                           {"repo_id", done.repo_id},
                           {"iso_id", done.record.ID},
                           {"auto_normalize", true},
                           {"target_type", done.req.TargetType},
                           {"name_mode", done.req.NameMode},
                           {"target_dir", done.dir.dir},
                           {"os_matched_type", done.dir.matched_type},
                           {"os_matched_keyword", done.dir.matched_keyword},
                           {"moved", done.moved.moved},
                           {"record", json::ToJson(done.record)}}));
}

// Reached with auto_normalize false, so the log always shows auto_normalize=false. moved can still
// be true when a manual name renamed the file inside its folder.
void answerFlagsOnly(web::Context& ctx, const catalogue::ManualEditResult& done) {
  logLine(base::StrFormat("skipped auto relocation repo=%" PRIu64 " iso=%" PRIu64
                          " auto_normalize=%s",
                          done.repo_id, done.record.ID, base::FormatBool(done.auto_normalize)));
  ctx.JSON(200, json::Map({{"message", answers::kApplied},
                           {"repo_id", done.repo_id},
                           {"iso_id", done.record.ID},
                           {"auto_normalize", false},
                           {"auto_relocate", false},
                           {"moved", done.moved.moved},
                           {"relocate_skipped", true},
                           {"record", json::ToJson(done.record)}}));
}

}  // namespace

// Order: id check, body decode, one call into the catalogue, then exactly one of the three answer
// paths.
void ManualEditRepoISO(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, kOp);
  const EditIDs ids{ctx.Param("id"), ctx.Param("isoId")};
  // Checked before any lookup or decoding, so an empty id answers 400 even when the body is not
  // JSON.
  if (ids.repo_text.empty() || ids.iso_text.empty()) {
    return ctx.JSONError(400, answers::kMissingIDs);
  }
  // Decoded here, answered in its turn: after the lookups.
  catalogue::manualEditRepoISORequest req;
  // A decode error travels inside the StatusOr: a request with a missing repository and the body
  // "not json" still answers 404 "repo not found".
  base::Status decoded = json::DecodeBody(ctx.Body(), &req);
  base::StatusOr<catalogue::manualEditRepoISORequest> body =
      decoded.ok() ? base::StatusOr<catalogue::manualEditRepoISORequest>(std::move(req))
                   : base::StatusOr<catalogue::manualEditRepoISORequest>(std::move(decoded));
  const catalogue::ManualEditResult done = catalogue::EditRecordOnRequest(
      *services.registry, services.journal, ids.repo_text, ids.iso_text, std::move(body));
  // Failure first; a result without a failure is a success in one of two shapes, chosen by
  // auto_normalize.
  if (done.failure) return answerFailure(ctx, ids, done);
  if (done.auto_normalize) return answerRelocated(ctx, done);
  answerFlagsOnly(ctx, done);
}

}  // namespace handlers
