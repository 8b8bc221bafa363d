// Save, resynchronise, reload: the end of every change of a registry row
// (registration, update, move). The change is written, the repository is
// bootstrapped so that the registry row's cache follows its metadata row
// (repository/repo_bootstrap.h), and the row is read back as stored.
#pragma once

#include <functional>
#include <optional>

#include "base/status.h"
#include "base/step_outcome.h"
#include "models/repository.h"
#include "orm/db.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"

namespace repository {

// Why a save-resynchronise-reload stopped, in the order the steps run.
enum class ResyncStep {
  kSave,    // the write of the change failed
  kSync,    // BootstrapSingleRepository failed
  kReload,  // the registry row could not be read back
};

using ResyncFailure = base::StepFailure<ResyncStep>;

// The row as stored at the end, or the failure.
struct Resynced {
  std::optional<ResyncFailure> failure;
  models::Repository stored;
};

// The write of a change of `row` to the databases (it may set the row's
// stored columns, as a save does); nullptr when the change is written already.
using RowSave = std::function<base::Status(orm::DB& main_db, models::Repository& row)>;

// Runs `save` on `row`, then bootstraps the row as saved (its database
// opened as `opening` says: kFirst where the change gives the repository a
// new place) and reads the registry row `row.ID` back from its main database.
Resynced saveResyncReload(Registry& registry, models::Repository row, const RowSave& save,
                          RepoDBOpening opening = RepoDBOpening::kBinding);

// The write of `row` as it is into its registry row (a RowSave).
base::Status saveRegistryRow(orm::DB& main_db, models::Repository& row);

}  // namespace repository
