#include "repository/registry_listing.h"

#include <utility>

#include "base/step_outcome.h"
#include "database/required_db.h"
#include "repository/registry_memo.h"
#include "repository/repo_bootstrap.h"

namespace repository {
RegistryListing ListRefreshedRegistry(Registry& registry) {
  RegistryListing out;
  base::StatusOr<orm::DB*> main = database::RequireDB(registry.MainDB());
  if (!main.ok()) return base::stoppedAt(std::move(out), RegistryListingStep::kList, main.status());
  orm::DB& db = **main;
  base::StatusOr<RegistryRows> listed = ListRegistryRows(registry.Cache(), db, kRegistryListOrder);
  if (!listed.ok())
    return base::stoppedAt(std::move(out), RegistryListingStep::kList, listed.status());
  out.rows = std::move(listed->rows);

  MetadataCacheRefresh refresh =
      RefreshRepositoryMetadataCaches(registry, db, *out.rows, std::move(listed->main));
  out.warnings = std::move(refresh.errors);
  if (refresh.changed == 0) return out;
  // The refresh wrote the registry: its change counter moved, so these rows
  // are read anew, never taken from a memo of before the write.
  listed = ListRegistryRows(registry.Cache(), db, kRegistryListOrder);
  if (!listed.ok())
    return base::stoppedAt(std::move(out), RegistryListingStep::kRequery, listed.status());
  out.rows = std::move(listed->rows);
  return out;
}

base::StatusOr<models::Repository> FindRegistryRow(const std::shared_ptr<orm::DB>& main_db,
                                                   uint64_t id) {
  ASSIGN_OR_RETURN(orm::DB * db, database::RequireDB(main_db));
  return db->FindByKey<models::Repository>(id);
}

base::Status RemoveRegistryRow(const std::shared_ptr<orm::DB>& main_db, uint64_t id) {
  ASSIGN_OR_RETURN(orm::DB * db, database::RequireDB(main_db));
  return db->DeleteByKey<models::Repository>(id).status();
}

}  // namespace repository
