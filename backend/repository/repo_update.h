// The update of a repository's name and basic flag (PUT /repos/:id) below the
// handler. The metadata row in the repository's own database is the source
// of truth: the new values are written there and the registry row follows by
// the resynchronisation. A row without a root has no repository database;
// only its registry row is written then.
#pragma once

#include <optional>
#include <string>

#include "base/status.h"
#include "base/step_outcome.h"
#include "models/repository.h"
#include "repository/registry.h"

namespace repository {

// Why an update stopped, in the order the steps run.
enum class RepoUpdateStep {
  kBasicRoot,      // the row turns basic but its root is no basic root (cause)
  kLeaveBasic,     // the basic repository would lose its flag (cause)
  kSaveRow,        // a row without a root: its registry row could not be saved
  kWriteMetadata,  // the metadata row could not be written
  kSync,           // the resynchronisation of the registry row failed
  kReload,         // the registry row could not be read back
  kMismatch,       // the row read back does not hold the new values (no cause)
};

using RepoUpdateFailure = base::StepFailure<RepoUpdateStep>;

// What an update did: nothing when the values were the stored ones already
// (`unchanged`), only the registry row of a row without a root
// (`registry_only`), else the whole way. `stored` is the row as it stands at
// the end (for kMismatch, as read back).
struct RepoUpdate {
  std::optional<RepoUpdateFailure> failure;
  bool unchanged = false;
  bool registry_only = false;
  models::Repository stored;
};

// Sets the name `next_name` (trimmed and not empty) and the basic flag
// `next_basic` of the registered `row`, in `registry`.
RepoUpdate UpdateRepository(Registry& registry, const models::Repository& row,
                            const std::string& next_name, bool next_basic);

}  // namespace repository
