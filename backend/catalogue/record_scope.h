// The steps an operation on one record of one repository begins with,
// written once: the registry row named by the request's id text, its
// database opened, its metadata row ensured, and the record named by its id
// text (an id text that is no unsigned decimal key names nothing).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "base/step_outcome.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"

namespace catalogue {

// Where opening the scope stopped, in the order the steps run.
enum class ScopeStep {
  kRepoLookup,    // the registry row (cause kNotFound when there is none)
  kOpenDB,        // the repository database could not be opened
  kRepoInfo,      // the metadata row could not be read or made
  kRecordLookup,  // the record (cause kNotFound when there is none)
};

// The repository and the record, as far as they were reached.
struct RecordScope {
  models::Repository repo;
  repository::RepoDatabase repo_db;
  models::RepoInfo info;  // with_info only
  models::RepoISO record;
};

// Fills *scope step by step; the metadata row is ensured between the
// opening and the record only `with_info`.
std::optional<base::StepFailure<ScopeStep>> OpenRecordScope(repository::Registry& registry,
                                                            std::string_view repo_text,
                                                            std::string_view iso_text,
                                                            bool with_info, RecordScope* scope);

// `out` as stopped where opening its scope failed (base::stoppedAt), at the
// step of the operation's own list that `own` names for it (its four scope
// steps in the order of ScopeStep).
template <typename Outcome, typename Step>
Outcome StoppedInScope(Outcome out, const base::StepFailure<ScopeStep>& failed,
                       const std::array<Step, 4>& own) {
  return base::stoppedAt(std::move(out), own[static_cast<size_t>(failed.step)], failed.cause);
}

}  // namespace catalogue
