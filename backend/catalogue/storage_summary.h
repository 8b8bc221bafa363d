// The storage summary of one repository (GET /repos/:id/storage-summary)
// below the handler: what its catalogue counts and sums, and the capacity of
// the file system holding its root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/step_outcome.h"
#include "models/repository.h"
#include "repository/registry.h"

namespace catalogue {

// Why a summary stopped, in the order the steps run.
enum class StorageSummaryStep {
  kOpenDB,      // the repository database could not be opened
  kCount,       // counting the records failed
  kCountKnown,  // counting the records of known size failed
  kSumSizes,    // summing the known sizes failed
  kStatFS,      // the file system holding the root could not be asked
};

// The figures, or the failure. The counts come from separate statements:
// records added or measured between them can make `size_missing_count`'s
// difference negative, which is then 0.
struct StorageSummary {
  std::optional<base::StepFailure<StorageSummaryStep>> failure;
  std::string root;
  std::string db_path;
  int64_t iso_count = 0;
  int64_t size_known_count = 0;
  int64_t size_missing_count = 0;
  int64_t total_size_bytes = 0;
  int64_t available_bytes = 0;
  int64_t disk_total_bytes = 0;
};

StorageSummary SummarizeStorage(repository::Registry& registry, const models::Repository& repo);

}  // namespace catalogue
