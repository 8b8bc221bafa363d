// The metadata row of a repository as GET /repos/:id/repo-info shows it,
// below the handler: ensured in the repository's database, checked to
// belong to its registry row, and the registry row's cache brought in step.
#pragma once

#include <optional>

#include "base/status.h"
#include "base/step_outcome.h"
#include "models/repo_info.h"
#include "models/repository.h"
#include "repository/repo_runtime_db.h"

namespace repository {

// Why a read stopped, in the order the steps run.
enum class RepoInfoReadStep {
  kEnsure,   // the metadata row could not be read or made (cause)
  kBinding,  // the row belongs elsewhere (kConflict), or the registry could not be read (cause)
  kSync,     // the registry row's cache could not be written (cause)
};

using RepoInfoReadFailure = base::StepFailure<RepoInfoReadStep>;

struct RepoInfoRead {
  std::optional<RepoInfoReadFailure> failure;
  models::RepoInfo info;
};

// Reads the metadata row of the registered `repo`, opened as `repo_db`, and
// checks and syncs it against `registry`.
RepoInfoRead ReadBoundRepoInfo(Registry& registry, const models::Repository& repo,
                               const RepoDatabase& repo_db);

}  // namespace repository
