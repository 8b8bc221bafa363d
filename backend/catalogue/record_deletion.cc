/*
 * Carries out a request to delete one record. OpenRecordScope finds the repository, its database,
 * its metadata row and the record, and each failure is mapped to a RecordDeletionStep; then the
 * storage root is resolved. When the body could not be read, refusedBody deletes nothing and asks
 * records::deletionAllowed only to choose which refusal to report. Otherwise records::DeleteRecord
 * does the work under the repository's DeleteButton switch, with the journal and the registry, and
 * its file flags are copied into the result.
 */
#include "catalogue/record_deletion.h"

#include <array>
#include <utility>

#include "catalogue/record_scope.h"
#include "repository/storage_root.h"

namespace catalogue {
namespace {

// The answer of the delete switch when the body could not be read: nothing
// is deleted either way.
RecordDeletion refusedBody(repository::Registry& registry, RecordDeletion out,
                           const std::string& root, const std::string& storage_root,
                           bool delete_switch_on) {
  // The switch is asked even though nothing will be deleted, so that a refusal by the switch is
  // reported before the unreadable body.
  base::StatusOr<bool> allowed =
      records::deletionAllowed(registry, root, storage_root, out.record, delete_switch_on);
  if (!allowed.ok()) {
    return base::stoppedAt(std::move(out), RecordDeletionStep::kSwitchCheck, allowed.status());
  }
  // If the switch lets the record go, the body is blamed (kInvalidBody); if not, the answer is
  // kSwitchOff.
  return base::stoppedAt(
      std::move(out), *allowed ? RecordDeletionStep::kInvalidBody : RecordDeletionStep::kSwitchOff);
}

}  // namespace

RecordDeletion DeleteRecordOnRequest(repository::Registry& registry,
                                     const records::IntentJournal& journal,
                                     std::string_view repo_text, std::string_view iso_text,
                                     std::optional<bool> with_file) {
  using Step = RecordDeletionStep;
  RecordDeletion out;
  RecordScope scope;
  if (auto failed = OpenRecordScope(registry, repo_text, iso_text, /*with_info=*/true, &scope)) {
    // The array maps the scope's four stopping points, in their order, onto this file's steps.
    return StoppedInScope(
        std::move(out), *failed,
        std::array{Step::kRepoLookup, Step::kOpenDB, Step::kRepoInfo, Step::kRecordLookup});
  }
  out.repo_id = scope.repo.ID;
  out.record = scope.record;
  base::StatusOr<std::string> storage_root = repository::storageRootOf(scope.repo);
  if (!storage_root.ok()) {
    return base::stoppedAt(std::move(out), Step::kStorageRoot, storage_root.status());
  }
  // Only an unreadable body gives nullopt; a present false still reaches DeleteRecord, which then
  // keeps the file.
  if (!with_file) {
    return refusedBody(registry, std::move(out), scope.repo_db.root, *storage_root,
                       scope.info.DeleteButton);
  }

  const records::Deletion deletion =
      records::DeleteRecord(scope.repo.ID, scope.repo_db, *storage_root, scope.record,
                            {.with_file = *with_file,
                             .delete_switch_on = scope.info.DeleteButton,
                             .journal = &journal,
                             .registry = &registry});
  if (deletion.failure) {
    // The outer step is kDelete, and the step inside DeleteRecord that stopped goes into the
    // detail.
    out = base::stoppedAt(std::move(out), Step::kDelete, deletion.failure->cause);
    out.failure->detail.deletion_step = deletion.failure->step;
    return out;
  }
  out.file_existed = deletion.file_existed;
  out.file_missing = deletion.file_missing;
  out.file_shared = deletion.file_shared;
  return out;
}

}  // namespace catalogue
