// The move of one record, with its file, to another repository (POST
// /repos/:id/repoisos/:isoId/move) below the handler: both repositories
// looked up and opened, the source's single-move switch, the record, then
// records::TransferRecord under a journal intent that start-up finishes or
// undoes should the process die, and the target's post-index pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/step_outcome.h"
#include "models/repoiso.h"
#include "records/intent_journal.h"
#include "records/transfer.h"
#include "repository/registry.h"

namespace catalogue {

// Why a move stopped, in the order the steps run.
enum class RecordMoveStep {
  kSourceLookup,        // the source's registry row (cause kNotFound when there is none)
  kSameRepo,            // the target is the source
  kOpenSource,          // the source database could not be opened
  kSourceInfo,          // the source's metadata row could not be read or made
  kSingleMoveOff,       // the source's single-move switch is off
  kSourceRecordLookup,  // the record (cause kNotFound when there is none)
  kTargetLookup,        // the target's registry row (cause kNotFound when there is none)
  kOpenTarget,          // the target database could not be opened
  kTargetInfo,          // the target's metadata row could not be read or made
  kEmptyPath,           // the record's stored path is blank
  kTransfer,            // records::TransferRecord stopped (`transfer_step`, `existing_id`)
};

struct RecordMoveDetail {
  records::TransferStep transfer_step = records::TransferStep::kResolveSource;
  uint64_t existing_id = 0;  // kTargetRecordExists: the target's record
};

// What the move did, or the failure.
struct RecordMove {
  std::optional<base::StepFailure<RecordMoveStep, RecordMoveDetail>> failure;
  uint64_t source_repo_id = 0;
  uint64_t target_repo_id = 0;
  uint64_t source_record_id = 0;
  models::RepoISO moved;          // the record as inserted in the target
  bool target_normalize = false;  // the target's auto_normalize: the pipeline was started
  bool single_move = false;       // the source's single-move switch
};

// Moves the record `iso_text` of the repository `repo_text` (id texts; one
// that is no unsigned decimal key names nothing) to the repository
// `target_repo_id`, under the stored path as it is (a trimmed copy could
// name another record's file).
// The move is recorded in `journal` first.
RecordMove MoveRecord(repository::Registry& registry, const records::IntentJournal& journal,
                      std::string_view repo_text, std::string_view iso_text,
                      uint64_t target_repo_id);

}  // namespace catalogue
