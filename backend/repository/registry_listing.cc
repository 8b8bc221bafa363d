#include "repository/registry_listing.h"

#include <utility>

#include "base/step_outcome.h"
#include "repository/registry_memo.h"
#include "repository/repo_bootstrap.h"

namespace repository {

RegistryListing ListRefreshedRegistry(Registry& registry) {
  RegistryListing out;
  orm::DB& db = registry.Main();
  base::StatusOr<RegistryRows> listed = ListRegistryRows(registry.Cache(), db, kRegistryListOrder);
  if (!listed.ok())
    return base::stoppedAt(std::move(out), RegistryListingStep::kList, listed.status());
  out.rows = std::move(listed->rows);

  MetadataCacheRefresh refresh =
      RefreshRepositoryMetadataCaches(registry, *out.rows, std::move(listed->main));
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

base::StatusOr<models::Repository> FindRegistryRow(Registry& registry, uint64_t id) {
  return registry.Main().FindByKey<models::Repository>(id);
}

base::Status RemoveRegistryRow(Registry& registry, uint64_t id) {
  return registry.Main().DeleteByKey<models::Repository>(id).status();
}

}  // namespace repository
