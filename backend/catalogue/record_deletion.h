// The deletion of one record on request (DELETE /repos/:id/repoisos/:isoId)
// below the handler: the repository and the record named by the request,
// the repository's delete switch, then records::DeleteRecord.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/step_outcome.h"
#include "models/repoiso.h"
#include "records/deletion.h"
#include "records/intent_journal.h"
#include "repository/registry.h"

namespace catalogue {

// Why a deletion stopped, in the order the steps run.
enum class RecordDeletionStep {
  kRepoLookup,    // the registry row (cause kNotFound when there is none)
  kOpenDB,        // the repository database could not be opened
  kRepoInfo,      // the metadata row could not be read or made
  kRecordLookup,  // the record (cause kNotFound when there is none)
  kStorageRoot,   // the repository's storage root
  kSwitchCheck,   // unreadable body: asking the delete switch failed
  kSwitchOff,     // unreadable body: the delete switch is off for the record
  kInvalidBody,   // unreadable body while the switch lets the record go
  kDelete,        // records::DeleteRecord stopped (`deletion_step`)
};

struct RecordDeletionDetail {
  records::DeletionStep deletion_step = records::DeletionStep::kRecordGone;  // kDelete
};

// What the deletion did (records::Deletion's flags), with the ids and the
// path of the record, or the failure.
struct RecordDeletion {
  std::optional<base::StepFailure<RecordDeletionStep, RecordDeletionDetail>> failure;
  uint64_t repo_id = 0;
  models::RepoISO record;
  bool file_existed = false;
  bool file_missing = false;
  bool file_shared = false;
};

// Deletes the record `iso_text` of the repository `repo_text` (id texts; one
// that is no unsigned decimal key names nothing), with its file when
// `with_file` says so. `with_file` is nullopt for a body that could not be
// read: then nothing is deleted, and the delete switch answers before the
// body does (kSwitchOff before kInvalidBody).
// The removal of the file is recorded in `journal` first.
RecordDeletion DeleteRecordOnRequest(repository::Registry& registry,
                                     const records::IntentJournal& journal,
                                     std::string_view repo_text, std::string_view iso_text,
                                     std::optional<bool> with_file);

}  // namespace catalogue
