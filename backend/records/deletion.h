// The deletion of one catalogue record, with or without its file: the one
// operation behind DELETE /repos/:id/repoisos/:isoId, and the rule that lets
// a record stored as missing go while the repository's delete switch is off.
//
// With the file, the file goes first and then the row; a journal intent
// recorded before the removal lets start-up delete the row should a kill
// come between the two, so no row is left naming a file that is gone for
// good while the removal was the request's. A file that another record of
// the repository names too is not the deleted record's alone: only the row
// goes then.
//
// The deletion holds the repository's catalogue lock from reading the
// record again to deleting its row, and decides under that one hold whether
// the delete switch lets the record go: a file that comes back while a
// request waits is never removed on the strength of an earlier look.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/step_outcome.h"
#include "models/repoiso.h"
#include "records/intent_journal.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"

namespace records {

// Why a deletion stopped, in the order the steps run. Nothing has changed
// unless the step is kDeleteRow after the file was removed.
enum class DeletionStep {
  kRecordGone,   // the record was deleted meanwhile
  kSwitchOff,    // the delete switch is off and the record's file is not absent
  kReadRecord,   // the record could not be read again, nor the other records naming its file
  kInvalidPath,  // the record's path does not resolve, or its folder leads out of the storage root
  kStatFile,     // the file could not be examined
  kRemoveFile,   // the file could not be removed
  kDeleteRow,    // the row could not be deleted
};

using DeletionFailure = base::StepFailure<DeletionStep>;

// What a deletion did, or the failure.
struct Deletion {
  std::optional<DeletionFailure> failure;
  bool file_existed = false;  // something was at the path (and was removed unless file_shared)
  bool file_missing = false;  // nothing was at the path (with the file only)
  bool file_shared = false;   // another record names the path: the file stayed
};

// Whether the record's file is absent as far as deletion is concerned: its
// path cannot name a file inside `root`, or what is there is not a regular
// file inside `storage_root` that the repository owns
// (records::examineRecordFile; a loop of links is absent). Failures of the
// examination are returned.
base::StatusOr<bool> recordFileIsAbsent(repository::Registry& registry, const std::string& root,
                                        const std::string& storage_root,
                                        const models::RepoISO& record);

// Whether the delete switch lets `record` go: always while the switch is
// on; with it off only a record stored as missing whose file is still
// absent (recordFileIsAbsent), for a stored flag may be stale and a file
// that is back must not be removed on its strength. Failures of the
// examination are returned. What DeleteRecord decides under the lock; a
// caller that deletes nothing may ask it to choose its answer.
base::StatusOr<bool> deletionAllowed(repository::Registry& registry, const std::string& root,
                                     const std::string& storage_root, const models::RepoISO& record,
                                     bool delete_switch_on);

// What a deletion is asked to do.
struct DeletionRequest {
  bool with_file = false;         // remove the record's file too
  bool delete_switch_on = false;  // the repository's "delete_button"
  // The journal the file's removal is recorded in first; null records nothing.
  const records::IntentJournal* journal = nullptr;
  // The registry that tells which repository owns the file and its folders,
  // and whose catalogue lock the deletion takes; not null.
  repository::Registry* registry = nullptr;
};

// Deletes the record `record.ID` (of the repository `repo_id`, opened as
// `repo`, storage root `storage_root`), as stored when the lock is taken,
// when deletionAllowed lets it go (else kSwitchOff; its failures kStatFile;
// with the file and the switch off, the file is examined at the moment the
// removal finds it, so one that came back is never removed);
// with `with_file` first whatever is at its path (a file, a link as it is,
// an empty directory) unless another record names that path, removed from
// its folder opened beneath the storage root so that a linked folder cannot
// lead the removal out of the repository; a folder that another repository
// owns (repository/file_owner.h) holds nothing of the record's: only the
// row goes, as for a missing file. A path that cannot be followed (a loop of
// links, in the folders or at the name) is the missing file it is.
Deletion DeleteRecord(uint64_t repo_id, const repository::RepoDatabase& repo,
                      const std::string& storage_root, const models::RepoISO& record,
                      const DeletionRequest& request);

}  // namespace records
