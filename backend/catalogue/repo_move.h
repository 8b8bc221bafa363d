// The move of a repository to another root or device (PUT /repos/:id/path)
// below the handler: the new place checked (repository/repo_location.h), the
// registry row saved, the repository bootstrapped at its new place and its
// row read back (repository/repo_resync.h).
//
// From the check to the reload the move holds the registry placement lock
// (no other registration or move can take an overlapping place meanwhile)
// and the catalogue locks of the database at the old and at the new place
// (records/catalogue_lock.h), so that an operation on the repository's
// records runs wholly before the move or wholly after it, never on a
// database the move is reopening. Before all of that it claims the
// repository by id (repository/repo_claims.h): a repository that a running
// merge transfer involves, as source or as target, keeps its place until
// the merge has ended, and no merge starts on it while it moves.
#pragma once

#include <optional>

#include "base/status.h"
#include "base/step_outcome.h"
#include "models/repository.h"
#include "repository/registry.h"
#include "repository/repo_location.h"
#include "repository/repo_resync.h"

namespace catalogue {

// Why a move stopped, in the order the steps run.
enum class RepoMoveStep {
  kInMerge,   // a running merge transfer involves the repository (cause: kConflict)
  kLocation,  // the new place was refused (`location`)
  kResync,    // the save, the bootstrap or the reload failed (`resync`)
};

// What a refused place or a failed resync tells beside the step.
struct RepoMoveDetail {
  repository::LocationRefusal location;
  repository::ResyncFailure resync;
};
using RepoMoveFailure = base::StepFailure<RepoMoveStep, RepoMoveDetail>;

// The row as stored at its new place, or the failure.
struct RepoMove {
  std::optional<RepoMoveFailure> failure;
  models::Repository stored;
};

// Moves the registered repository `row` to the place `candidate` names (the
// row with its new RootPath, IsInternal and ExternalDeviceName, validated).
RepoMove MoveRepository(repository::Registry& registry, const models::Repository& row,
                        const models::Repository& candidate);

}  // namespace catalogue
