/*
 * Stores measured fields only while the row still names the path that was examined. The re-read
 * and the update both run under the catalogue lock. Afterwards the file is noted as changed so a
 * concurrent re-index keeps the row.
 */
#include "records/record_metadata.h"

#include <utility>

#include "records/catalogue_lock.h"
#include "records/owned_record_path.h"
#include "records/relocation.h"

namespace records {

base::Status storeExaminedMetadata(repository::Registry& registry, orm::DB& repo_db,
                                   const std::string& root, const models::RepoISO& examined,
                                   const orm::Assignments& sets) {
  // The lock lives until return, so the re-read, the update and NoteChanged all happen under it.
  const CatalogueLock lock = CatalogueLock::Of(registry, repo_db.path());
  base::StatusOr<models::RepoISO> now = repo_db.FindByKey<models::RepoISO>(examined.ID);
  if (now.status().IsNotFound()) return recordGoneError();
  if (!now.ok()) return now.status();
  // Example: examined "in/x.iso" while the row now says "in/y.iso". The measurement fits no file
  // the row names, so nothing is stored.
  if (now->Path != examined.Path) return recordGoneError();
  if (auto updated = repo_db.Update<models::RepoISO>(examined.ID, sets); !updated.ok()) {
    return updated.status();
  }
  // A re-index reconciling meanwhile keeps the row as it is now.
  if (base::StatusOr<std::string> abs = resolveRepoISOAbsPath(registry, root, now->Path);
      abs.ok()) {
    lock.NoteChanged(*abs);
  }
  return base::Status::Ok();
}

}  // namespace records
