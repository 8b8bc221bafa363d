// The registration of a new repository (POST /repos) below the handler: its
// place checked (repository/repo_location.h), its root made ready, a repository database already
// there imported by its uuid, the registry row inserted and read back, the repository's own
// database and metadata row bootstrapped and, for a new one, the preset of
// its type applied. A failure after the insert takes the row out again;
// whatever was made on disk stays (a later creation there imports it).
#pragma once

#include <optional>
#include <string>

#include "base/status.h"
#include "base/step_outcome.h"
#include "models/repository.h"
#include "repository/repo_location.h"

namespace repository {

// Why a creation stopped, in the order the steps run.
enum class RepoCreationStep {
  kLocation,         // the place was refused (`location`)
  kPrepareRoot,      // the root could not be made ready
  kInspectExisting,  // a database at the place could not be read
  kInsert,           // the registry row could not be inserted
  kReload,           // nor read back (the row is taken out again)
  kBindingMismatch,  // the stored row is not where the request asked (taken out again)
  kBootstrap,        // the repository database or metadata row failed (taken out again)
  kPreset,           // the preset of the type failed (taken out again)
  kReloadCreated,    // the row could not be read after the bootstrap (it stays)
};

// What a stopped creation carries beside its step and cause.
struct RepoCreationDetail {
  models::Repository stored;
  LocationRefusal location;
};

// A creation that stopped: the step and its cause (none for kLocation and
// kBindingMismatch; `stored` then holds the row as read back, `location` the
// refusal).
using RepoCreationFailure = base::StepFailure<RepoCreationStep, RepoCreationDetail>;

// What a creation did: the row as inserted (with its id, and the uuid of an
// imported database; a new repository takes its uuid from its first
// bootstrap), whether an existing repository database was imported, the row
// as stored at the end, or the failure.
struct RepoCreation {
  std::optional<RepoCreationFailure> failure;
  models::Repository row;
  bool imported = false;
  models::Repository created;
};

// Registers `row` (validated, its uuid not yet set) of type `repo_type` in
// `registry`. The registration lock is held from
// the place's check to the insert's read-back. An import logs "CreateRepo:
// importing existing repo db ..." when its uuid is found, before the insert.
RepoCreation CreateRepository(Registry& registry, models::Repository row,
                              const std::string& repo_type);

// Whether the stored row is where the request asked for, byte for byte.
bool sameRepoBinding(const models::Repository& want, const models::Repository& got);

}  // namespace repository
