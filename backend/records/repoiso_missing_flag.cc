/*
 * Writes only the is_missing column of a record's row, then copies the flag into the record.
 */
#include "records/repoiso_missing_flag.h"

namespace records {

base::Status updateRepoISOMissingFlag(orm::Conn& repo_db, models::RepoISO* record, bool missing) {
  if (record == nullptr || record->IsMissing == missing) return base::Status::Ok();
  auto changed =
      repo_db.Update<models::RepoISO>(record->ID, {{"is_missing", orm::ToValue(missing)}});
  if (!changed.ok()) return changed.status();
  // Runs only after a successful update, so a failed write leaves the record untouched; the
  // affected-row count is not checked.
  record->IsMissing = missing;
  return base::Status::Ok();
}

}  // namespace records
