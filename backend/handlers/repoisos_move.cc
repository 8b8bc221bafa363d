/*
 * Moves one catalogue record, with its file, from one repository to another. The handler trims the
 * two route ids, decodes target_repo_id from the body and refuses 0. It then calls
 * catalogue::MoveRecord and answers from the returned RecordMove. A failure is mapped by its
 * RecordMoveStep. A failure inside the transfer itself is mapped again by its TransferStep in
 * answerTransferFailure, after answerPathFault has had the first chance to answer. Success gives
 * 200 with both repository ids, both record ids, the new path and the moved record.
 */
#include "handlers/repoisos_move.h"

#include <string>

#include "base/status.h"
#include "base/step_outcome.h"
#include "base/strings.h"
#include "catalogue/record_move.h"
#include "fs/safe_file.h"
#include "handlers/file_fault_answer.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "records/transfer.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
// Texts ending in ": " take the failure's cause after them; the others stand alone.
constexpr char kMissingIDs[] = "missing id or isoId";
constexpr char kInvalidRequest[] = "invalid request";
constexpr char kTargetRequired[] = "target_repo_id required";
constexpr char kSameRepo[] = "target repo must be different from source repo";
constexpr char kPrepareSourceFailed[] = "prepare source repo db failed: ";
constexpr char kLoadSourceInfoFailed[] = "load source repo info failed: ";
constexpr char kSingleMoveDisabled[] = "single move is disabled for this repository";
constexpr char kPrepareTargetFailed[] = "prepare target repo db failed: ";
constexpr char kLoadTargetInfoFailed[] = "load target repo info failed: ";
constexpr char kEmptyPath[] = "source repo iso path is empty";
constexpr char kQuerySourceRecordFailed[] = "query source repo iso failed: ";
constexpr char kSourceRecordNotFound[] = "source repo iso record not found";
constexpr char kResolveSourceFailed[] = "resolve source path failed: ";
constexpr char kResolveTargetFailed[] = "resolve target path failed: ";
constexpr char kStatSourceFailed[] = "stat source iso file failed: ";
constexpr char kSourceFileNotFound[] = "source iso file not found";
constexpr char kSourceIsDirectory[] = "source path is a directory";
constexpr char kQueryTargetRecordFailed[] = "query target repo record failed: ";
constexpr char kTargetRecordExists[] = "target repo record already exists for same path";
constexpr char kTargetDirExists[] = "target repo directory occupies same file path";
constexpr char kTargetFileExists[] = "target repo file already exists for same path";
constexpr char kStatTargetFailed[] = "stat target path failed: ";
constexpr char kPrepareFolderFailed[] = "prepare target folder failed: ";
constexpr char kBeginTxFailed[] = "begin target transaction failed: ";
constexpr char kInsertFailed[] = "insert target record failed: ";
constexpr char kCommitFailed[] = "commit target transaction failed: ";
constexpr char kMoveFileFailed[] = "move iso file failed: ";
constexpr char kDeleteSourceRowFailed[] = "delete source record failed: ";
constexpr char kMoved[] = "single repo iso moved";
}  // namespace answers

// Each pair holds the not-found text and the query-failed prefix for one lookup, for
// answerLookupFailure to choose between.
const LookupTexts kSourceLookup{"source repo not found", "query source repo failed: "};
const LookupTexts kSourceRecordLookup{answers::kSourceRecordNotFound,
                                      answers::kQuerySourceRecordFailed};
const LookupTexts kTargetLookup{"target repo not found", "query target repo failed: "};

// Answers a transfer that stopped at `step` with the route's texts.
void answerTransferFailure(web::Context& ctx, records::TransferStep step,
                           const base::Status& failed, uint64_t existing_id) {
  using records::TransferStep;
  const std::string& cause = failed.message();
  // A path fault the shared helper recognises is answered there, whatever the step.
  if (answerPathFault(ctx, failed)) return;
  switch (step) {
    case TransferStep::kRepoRetired:
      // The cause's own message is the answer text.
      return ctx.JSONError(409, cause);
    case TransferStep::kQuerySourceRecord:
      return ctx.JSONError(500, answers::kQuerySourceRecordFailed + cause);
    case TransferStep::kSourceRecordGone:
      return ctx.JSONError(404, answers::kSourceRecordNotFound);
    case TransferStep::kResolveSource:
      return ctx.JSONError(400, answers::kResolveSourceFailed + cause);
    case TransferStep::kResolveTarget:
    // A target that leads out of the root shares the text of a target that cannot be resolved.
    case TransferStep::kTargetOutOfRoot:
      return ctx.JSONError(400, answers::kResolveTargetFailed + cause);
    case TransferStep::kStatSource:
      return ctx.JSONError(500, answers::kStatSourceFailed + cause);
    case TransferStep::kSourceMissing:
      return ctx.JSONError(404, answers::kSourceFileNotFound);
    case TransferStep::kSourceNotFile:
      // A cause that fs::isNotRegularFile accepts gets the shared "not a regular file" text; any
      // other cause at this step is answered as a directory.
      if (fs::isNotRegularFile(failed)) return ctx.JSONError(400, kSourceNotRegularText);
      return ctx.JSONError(400, answers::kSourceIsDirectory);
    case TransferStep::kQueryTargetRecord:
      return ctx.JSONError(500, answers::kQueryTargetRecordFailed + cause);
    case TransferStep::kTargetRecordExists:
      // The 409 also names the existing target record's id, taken from the move's detail.
      return ctx.JSON(409, json::Map({{"error", answers::kTargetRecordExists},
                                      {"target_repo_iso_id", existing_id}}));
    case TransferStep::kTargetDirExists:
      return ctx.JSONError(409, answers::kTargetDirExists);
    case TransferStep::kTargetFileExists:
      return ctx.JSONError(409, answers::kTargetFileExists);
    case TransferStep::kStatTarget:
      return ctx.JSONError(500, answers::kStatTargetFailed + cause);
    case TransferStep::kPrepareFolder:
      return ctx.JSONError(500, answers::kPrepareFolderFailed + cause);
    case TransferStep::kBeginTx:
      return ctx.JSONError(500, answers::kBeginTxFailed + cause);
    case TransferStep::kInsert:
      return ctx.JSONError(500, answers::kInsertFailed + cause);
    case TransferStep::kCommit:
      return ctx.JSONError(500, answers::kCommitFailed + cause);
    case TransferStep::kMoveFile:
    case TransferStep::kRecheckSource:
    case TransferStep::kDeleteSourceFile:
      // Another operation moved the source away, or put a file at the
      // target, first: the move was undone.
      if (failed.IsNotFound()) return ctx.JSONError(404, answers::kSourceFileNotFound);
      // A conflict-kind cause means the target was taken first and answers 409 like an existing
      // file.
      if (failed.Is(base::ErrorKind::kConflict)) {
        return ctx.JSONError(409, answers::kTargetFileExists);
      }
      return ctx.JSONError(500, answers::kMoveFileFailed + cause);
    case TransferStep::kDeleteSourceRow:
      return ctx.JSONError(500, answers::kDeleteSourceRowFailed + cause);
  }
}

// Answers a move that stopped with the route's texts.
void answerMoveFailure(
    web::Context& ctx,
    const base::StepFailure<catalogue::RecordMoveStep, catalogue::RecordMoveDetail>& f) {
  using catalogue::RecordMoveStep;
  const std::string& cause = f.cause.message();
  switch (f.step) {
    case RecordMoveStep::kSourceLookup:
      return answerLookupFailure(ctx, f.cause, kSourceLookup);
    case RecordMoveStep::kSameRepo:
      return ctx.JSONError(400, answers::kSameRepo);
    case RecordMoveStep::kOpenSource:
      return ctx.JSONError(400, answers::kPrepareSourceFailed + cause);
    case RecordMoveStep::kSourceInfo:
      return ctx.JSONError(500, answers::kLoadSourceInfoFailed + cause);
    // Refused with 403 when the source repository has single move switched off.
    case RecordMoveStep::kSingleMoveOff:
      return ctx.JSONError(403, answers::kSingleMoveDisabled);
    case RecordMoveStep::kSourceRecordLookup:
      return answerLookupFailure(ctx, f.cause, kSourceRecordLookup);
    case RecordMoveStep::kTargetLookup:
      return answerLookupFailure(ctx, f.cause, kTargetLookup);
    case RecordMoveStep::kOpenTarget:
      return ctx.JSONError(400, answers::kPrepareTargetFailed + cause);
    case RecordMoveStep::kTargetInfo:
      return ctx.JSONError(500, answers::kLoadTargetInfoFailed + cause);
    case RecordMoveStep::kEmptyPath:
      return ctx.JSONError(400, answers::kEmptyPath);
    case RecordMoveStep::kTransfer:
      // The transfer's own step and the id of any target record already present come from the
      // failure's detail.
      return answerTransferFailure(ctx, f.detail.transfer_step, f.cause, f.detail.existing_id);
  }
}

}  // namespace

void MoveSingleRepoISO(web::Context& ctx, const Services& services) {
  // Unlike the manual-edit route, the ids are trimmed of Unicode space before the empty check.
  const std::string repo_text = base::TrimUnicodeSpace(ctx.Param("id"));
  const std::string iso_text = base::TrimUnicodeSpace(ctx.Param("isoId"));
  if (repo_text.empty() || iso_text.empty()) return ctx.JSONError(400, answers::kMissingIDs);
  moveSingleRepoISORequest req;
  // A body that fails to decode is answered here, before any lookup; the decoder's cause is not
  // reported.
  if (!json::DecodeBody(ctx.Body(), &req).ok()) return ctx.JSONError(400, answers::kInvalidRequest);
  // A target of 0 is refused before any lookup.
  if (req.TargetRepoID == 0) return ctx.JSONError(400, answers::kTargetRequired);

  const catalogue::RecordMove moved = catalogue::MoveRecord(*services.registry, services.journal,
                                                            repo_text, iso_text, req.TargetRepoID);
  if (moved.failure) return answerMoveFailure(ctx, *moved.failure);
  // target_auto_normalize and target_normalize_async both carry the target repository's normalize
  // switch; single_move_source_enable carries the move's single_move value.
  ctx.JSON(200, json::Map({{"message", answers::kMoved},
                           {"source_repo_id", moved.source_repo_id},
                           {"target_repo_id", moved.target_repo_id},
                           {"source_repo_iso_id", moved.source_record_id},
                           {"target_repo_iso_id", moved.moved.ID},
                           {"path", moved.moved.Path},
                           {"target_auto_normalize", moved.target_normalize},
                           {"target_normalize_async", moved.target_normalize},
                           {"target_repo_iso", json::ToJson(moved.moved)},
                           {"single_move_source_enable", moved.single_move}}));
}

}  // namespace handlers
