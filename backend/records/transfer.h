// The transfer of one catalogue record, with its file, to another repository:
// the one operation behind the single move (POST .../move) and every record of
// a merge. The file keeps its path relative to the repository root, and the
// new record stores the source record's path as it is stored.
//
// At every moment at least one committed record names the file:
//   1. the copy of the record is inserted and committed in the target (a
//      short transaction that holds no file work);
//   2. the file is renamed (across mounts, that is two file systems or two
//      bind mounts of one: a flushed copy under a temporary name, renamed
//      into place without replacing, then the source removed); a failed move
//      removes the target record again, unless the file is at the target
//      after all;
//   3. what the move left at the source path is removed, and only that: the
//      name as it was before the move (the same device and inode), never a
//      file another operation has put there since;
//   4. the source record is deleted; when steps 3 or 4 fail, the file is
//      moved back and only then is the target record removed.
// A journal intent recorded before step 1 (by the transfer, or with its
// merge's batch) lets start-up finish or undo a transfer that a kill
// interrupted.
//
// Both catalogue locks (records/catalogue_lock.h) are held from the checks
// to step 4, with the source record read again under them. Across mounts
// the copy is made first, under a temporary name beside the target, with no
// lock held; the checks then run again under the locks (the same record,
// the same source file, the target name still free) before steps 1 to 4, in
// which the copy is renamed into place. No file is copied, and no large file
// removed, while the locks are held: what a failure leaves to remove goes
// once they are released.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/step_outcome.h"
#include "models/repoiso.h"
#include "records/operation_intent.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"

namespace records {

// Why a transfer stopped, in the order the steps run. Up to kPrepareFolder
// nothing has changed; from kBeginTx on the undo described above has run.
enum class TransferStep {
  kRepoRetired,         // a merge's clean-up is removing one of the two repositories
  kQuerySourceRecord,   // the source record could not be read again
  kSourceRecordGone,    // the source record no longer exists
  kResolveSource,       // the record's path does not resolve within the source root
  kResolveTarget,       // nor within the target root
  kStatSource,          // the source file (or the source's storage root) could not be examined
  kSourceMissing,       // nothing at the source path, or a file outside the source's storage,
                        // or another file than the one copied across mounts
  kSourceNotFile,       // a directory, FIFO, device or socket at the source path
  kQueryTargetRecord,   // the target catalogue could not be asked for the path
  kTargetRecordExists,  // a target record holds the path (its id in `existing_id`)
  kTargetDirExists,     // a directory holds the target path
  kTargetFileExists,    // a file or a link, a dangling one included, holds it
  kStatTarget,          // the target path could not be examined
  kTargetOutOfRoot,     // the target's folders lead out of its storage root
  kPrepareFolder,       // the target's folder could not be made
  kBeginTx,             // the target transaction could not begin
  kInsert,              // the target record could not be inserted
  kCommit,              // nor committed
  kMoveFile,            // the file could not be moved
  kRecheckSource,       // the source path could not be looked at after the move
  kDeleteSourceFile,    // what was left at the source path could not be removed
  kDeleteSourceRow,     // the source record could not be deleted
};

// One end of a transfer: the repository's registry id, its open database
// with its root, and its storage root (repository::storageRootOf, whose
// failure is reported at the step that needs it).
struct TransferEnd {
  uint64_t repo_id = 0;
  const repository::RepoDatabase* db = nullptr;
  base::StatusOr<std::string> storage = std::string();
};

// What the transfer does besides its steps.
struct TransferOptions {
  const char* intent_kind = records::kIntentMove;  // kIntentMove or kIntentMerge
  // The journal rows this record's intent is recorded with, unless one of
  // them is it already (see PendingIntent::Cover); the caller settles them
  // once it is done with the record.
  records::PendingIntent* journal = nullptr;
  // The registry that tells which repository owns the files and folders on
  // the way, and whose catalogue locks the transfer takes; not null.
  repository::Registry* registry = nullptr;
  // Called right before the file moves; may be empty.
  std::function<void()> moving;
};

// What a stopped transfer carries beside its step and cause.
struct TransferDetail {
  uint64_t existing_id = 0;
};

// A transfer that stopped: the step, its cause (none for kSourceRecordGone,
// kSourceMissing, kTargetRecordExists, kTargetDirExists and
// kTargetFileExists; for kSourceNotFile none for a directory and
// fs::notRegularFileError() for a FIFO, device or socket), and for
// kTargetRecordExists the id of the target record.
using TransferFailure = base::StepFailure<TransferStep, TransferDetail>;

// The record as inserted in the target (with its id), or the failure.
struct Transfer {
  std::optional<TransferFailure> failure;
  models::RepoISO record;
};

// Transfers the record `record.ID` of `source`, as it is stored when the
// locks are taken, to the same path in `target` by the steps above; the
// record's stored path names both files and the new record.
Transfer TransferRecord(const models::RepoISO& record, const TransferEnd& source,
                        const TransferEnd& target, const TransferOptions& options);

}  // namespace records
