/*
 * Runs a name and basic-flag change down one of three routes. When both values already match,
 * nothing is written. When the row's root trims to empty, only the registry row is saved.
 * Otherwise the metadata row is written inside saveResyncReload, and its failing step is
 * translated into an update step.
 */
#include "repository/repo_update.h"

#include <memory>
#include <utility>

#include "base/step_outcome.h"
#include "base/strings.h"
#include "orm/db.h"
#include "repository/repo_bootstrap.h"
#include "repository/repo_location.h"
#include "repository/repo_resync.h"

namespace repository {
namespace {

// Maps each resync step to the update step reported to callers. The save step becomes
// kWriteMetadata because the save callback passed below writes the metadata row.
RepoUpdateStep updateStepOf(ResyncStep step) {
  switch (step) {
    case ResyncStep::kSave:
      return RepoUpdateStep::kWriteMetadata;
    case ResyncStep::kSync:
      return RepoUpdateStep::kSync;
    case ResyncStep::kReload:
      return RepoUpdateStep::kReload;
  }
  return RepoUpdateStep::kSync;
}

// A row without a root keeps its name and flag in the registry row alone.
RepoUpdate saveRegistryOnly(orm::DB& main_db, models::Repository row) {
  if (base::Status saved = saveRegistryRow(main_db, row); !saved.ok()) {
    return base::stoppedAt(RepoUpdate{}, RepoUpdateStep::kSaveRow, saved);
  }
  RepoUpdate out;
  out.registry_only = true;
  out.stored = std::move(row);
  return out;
}

}  // namespace

RepoUpdate UpdateRepository(Registry& registry, const models::Repository& row,
                            const std::string& next_name, bool next_basic) {
  if (next_name == row.Name && next_basic == row.Basic) {
    RepoUpdate out;
    out.unchanged = true;
    out.stored = row;
    return out;
  }
  orm::DB& db = registry.Main();

  models::Repository next = row;
  next.Name = next_name;
  next.Basic = next_basic;
  const PlaceChange change = flagChangeOf(row, next_basic);
  if (std::optional<LocationRefusal> refused = checkRepoLocation(registry, next, change)) {
    // A refusal is reported as kLeaveBasic only when the flag change takes the basic flag away;
    // any other refusal is kBasicRoot.
    const RepoUpdateStep step = change == PlaceChange::kLeaveBasic ? RepoUpdateStep::kLeaveBasic
                                                                   : RepoUpdateStep::kBasicRoot;
    return base::stoppedAt(RepoUpdate{}, step, refused->cause);
  }
  // A root made only of Unicode spaces counts as none, so that row takes the registry-only route.
  if (base::TrimUnicodeSpace(row.RootPath).empty()) return saveRegistryOnly(db, std::move(next));

  Resynced resynced = saveResyncReload(registry, row, [&](orm::DB&, models::Repository& current) {
    return writeRepoInfoMetadata(registry, current, next_name, next_basic);
  });
  if (resynced.failure)
    return base::stoppedAt(RepoUpdate{}, updateStepOf(resynced.failure->step),
                           resynced.failure->cause);
  RepoUpdate out;
  out.stored = std::move(resynced.stored);
  // The reload reads back the registry row. Values that differ from the requested ones mean the
  // resync did not carry them. This is reported as kMismatch with an empty cause, while `stored`
  // keeps the row as read back.
  if (out.stored.Name != next_name || out.stored.Basic != next_basic) {
    out.failure = RepoUpdateFailure{RepoUpdateStep::kMismatch, {}};
  }
  return out;
}

}  // namespace repository
