#include "catalogue/record_deletion.h"

#include <utility>

#include "catalogue/id_lookup.h"
#include "models/repo_info.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/storage_root.h"

namespace catalogue {
namespace {

// The answer of the delete switch when the body could not be read: nothing
// is deleted either way.
RecordDeletion refusedBody(RecordDeletion out, const std::string& root,
                           const std::string& storage_root, bool delete_switch_on) {
  base::StatusOr<bool> allowed =
      records::deletionAllowed(root, storage_root, out.record, delete_switch_on);
  if (!allowed.ok()) {
    return base::stoppedAt(std::move(out), RecordDeletionStep::kSwitchCheck, allowed.status());
  }
  return base::stoppedAt(std::move(out), *allowed ? RecordDeletionStep::kInvalidBody
                                                  : RecordDeletionStep::kSwitchOff);
}

}  // namespace

RecordDeletion DeleteRecordOnRequest(std::string_view repo_text, std::string_view iso_text,
                                     std::optional<bool> with_file) {
  using Step = RecordDeletionStep;
  RecordDeletion out;
  base::StatusOr<models::Repository> repo = FindRepositoryByIDText(repo_text);
  if (!repo.ok()) return base::stoppedAt(std::move(out), Step::kRepoLookup, repo.status());
  out.repo_id = repo->ID;
  base::StatusOr<repository::RepoDatabase> repo_db = repository::openRepoScopedDB(*repo);
  if (!repo_db.ok()) return base::stoppedAt(std::move(out), Step::kOpenDB, repo_db.status());
  base::StatusOr<models::RepoInfo> info =
      repository::EnsureRepoInfoFromRepository(*repo_db->db, *repo);
  if (!info.ok()) return base::stoppedAt(std::move(out), Step::kRepoInfo, info.status());
  base::StatusOr<models::RepoISO> record = FindRecordByIDText(*repo_db, iso_text);
  if (!record.ok()) return base::stoppedAt(std::move(out), Step::kRecordLookup, record.status());
  out.record = std::move(record).value();
  base::StatusOr<std::string> storage_root = repository::storageRootOf(*repo);
  if (!storage_root.ok()) {
    return base::stoppedAt(std::move(out), Step::kStorageRoot, storage_root.status());
  }
  if (!with_file) {
    return refusedBody(std::move(out), repo_db->root, *storage_root, info->DeleteButton);
  }

  const records::Deletion deletion =
      records::DeleteRecord(repo->ID, *repo_db, *storage_root, out.record,
                            {.with_file = *with_file, .delete_switch_on = info->DeleteButton});
  if (deletion.failure) {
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
