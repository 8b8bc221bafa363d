// Adding one file from the home files to a repository's catalogue on request
// (POST /repos/:id/repoisos, POST /addiso) below the handler: the
// repository's database opened, the request's path resolved under the home
// root, then the placement steps of catalogue/placement.h.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/step_outcome.h"
#include "catalogue/placement.h"
#include "fs/source_path.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "records/intent_journal.h"
#include "repository/registry.h"

namespace catalogue {

// Why an addition stopped, in the order the steps run.
enum class RecordAdditionStep {
  kOpenDB,       // the repository database could not be opened
  kInvalidBody,  // the request carried no readable path (no cause)
  kSourcePath,   // fs::resolveInternalSourcePath refused the path
  kPlace,        // PlaceRepoISO stopped (`placement_step`, `placement`)
};

struct RecordAdditionDetail {
  PlacementError placement_step = PlacementError::kSourceNotFound;  // kPlace
  PlacementDetail placement;                                        // kPlace
};

using RecordAdditionFailure = base::StepFailure<RecordAdditionStep, RecordAdditionDetail>;

// The source as resolved, the record as inserted and whether the file was
// copied, or the failure.
struct RecordAddition {
  std::optional<RecordAdditionFailure> failure;
  fs::InternalSourcePath source;
  models::RepoISO record;
  bool copied = false;
};

// Called with the resolved source before it is placed.
using SourceResolved = std::function<void(const fs::InternalSourcePath&)>;

// Adds the file at `path` (a user path under the home root) to the registered
// `repo`. `path` is nullopt for a request whose body could not be read: then
// nothing is added, and a database that cannot be opened answers first
// (kOpenDB before kInvalidBody).
RecordAddition AddRecordOnRequest(repository::Registry& registry,
                                  const records::IntentJournal& journal,
                                  const models::Repository& repo,
                                  std::optional<std::string_view> path,
                                  const SourceResolved& on_source_resolved = {});

}  // namespace catalogue
