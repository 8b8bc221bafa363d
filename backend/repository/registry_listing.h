// The registry as GET /repos shows it, the look-up of one registry row and
// its removal (DELETE /repos/:id), below the handler. A listing first brings the
// registry rows' cached fields in step with the repositories' metadata rows
// (RefreshRepositoryMetadataCaches) and, when that wrote any, reads the
// registry again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/status.h"
#include "base/step_outcome.h"
#include "models/repository.h"
#include "orm/db.h"
#include "repository/registry.h"

namespace repository {

// Why a listing stopped.
enum class RegistryListingStep {
  kList,     // the registry could not be read (cause)
  kRequery,  // nor read again after the refresh wrote it (cause)
};

using RegistryListingFailure = base::StepFailure<RegistryListingStep>;

// The rows in kRegistryListOrder, the warnings of the refresh (one per
// repository it could not bring in step), or the failure.
struct RegistryListing {
  std::optional<RegistryListingFailure> failure;
  std::shared_ptr<const std::vector<models::Repository>> rows;
  std::vector<base::Status> warnings;
};

// Lists `registry`, refreshed.
RegistryListing ListRefreshedRegistry(Registry& registry);

// The registry row `id`; kNotFound "record not found" when none. Errors:
// the main database's.
base::StatusOr<models::Repository> FindRegistryRow(Registry& registry, uint64_t id);

// Removes the registry row `id` (a missing row is no error); the
// repository's files and database stay. Errors: the main database's.
base::Status RemoveRegistryRow(Registry& registry, uint64_t id);

}  // namespace repository
