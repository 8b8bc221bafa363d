// The metadata row of a repository on request (GET /repos/:id/repo-info)
// below the handler: its database opened as a bound repository's
// (repository::RepoDBOpening::kBinding), then repository::ReadBoundRepoInfo.
#pragma once

#include <optional>

#include "base/step_outcome.h"
#include "models/repo_info.h"
#include "models/repository.h"
#include "repository/registry.h"
#include "repository/repo_info_read.h"

namespace catalogue {

// Why a reading stopped, in the order the steps run.
enum class RepoInfoReadingStep {
  kOpenDB,  // the repository database could not be opened
  kRead,    // repository::ReadBoundRepoInfo stopped (`read_step`)
};

struct RepoInfoReadingDetail {
  repository::RepoInfoReadStep read_step = repository::RepoInfoReadStep::kEnsure;  // kRead
};

// The metadata row, or the failure.
struct RepoInfoReading {
  std::optional<base::StepFailure<RepoInfoReadingStep, RepoInfoReadingDetail>> failure;
  models::RepoInfo info;
};

// Reads the metadata row of the registered `repo`. A foreign database at its
// place stops the opening with the binding conflict it is.
RepoInfoReading ReadRepoInfoOnRequest(repository::Registry& registry,
                                      const models::Repository& repo);

}  // namespace catalogue
