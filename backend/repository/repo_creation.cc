#include "repository/repo_creation.h"

#include <memory>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "orm/db.h"
#include "repository/new_repo_place.h"
#include "repository/registration_lock.h"
#include "repository/repo_bootstrap.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_overlap.h"
#include "repository/repo_resync.h"

namespace repository {
namespace {

std::optional<RepoCreationFailure> stop(RepoCreationStep step, base::Status cause) {
  return RepoCreationFailure{step, std::move(cause), {}};
}

// The save of a creation: the insert, read back and checked to be where the
// request asked. `inserted` becomes the row as inserted, `row` the row as
// read back; `failed` tells which of the three failed.
base::Status insertAndReadBack(orm::DB& db, models::Repository& row, models::Repository* inserted,
                               std::optional<RepoCreationFailure>* failed) {
  base::Status insert = db.Insert(row);
  *inserted = row;
  if (!insert.ok()) {
    *failed = stop(RepoCreationStep::kInsert, insert);
    return insert;
  }
  base::StatusOr<models::Repository> stored = db.FindByKey<models::Repository>(row.ID);
  if (!stored.ok()) {
    *failed = stop(RepoCreationStep::kReload, stored.status());
    return stored.status();
  }
  if (!sameRepoBinding(row, *stored)) {
    *failed = RepoCreationFailure{RepoCreationStep::kBindingMismatch, {}, {*stored, {}}};
    return base::ConflictError("persisted repository binding mismatch after insert");
  }
  row = std::move(stored).value();
  return base::Status::Ok();
}

// The insert, the bootstrap and the preset; a failure after the insert
// takes the row out again, except that of the last read-back.
std::optional<RepoCreationFailure> registerRow(Registry& registry, RepoCreation& out,
                                               const std::string& repo_type) {
  std::optional<RepoCreationFailure> failed;
  // The new row's first database is made at its place (or taken over).
  orm::DB& db = registry.Main();
  Resynced done = saveResyncReload(
      registry, out.row,
      [&](orm::DB& main_db, models::Repository& row) {
        return insertAndReadBack(main_db, row, &out.row, &failed);
      },
      RepoDBOpening::kFirst);
  if (done.failure) {
    if (done.failure->step == ResyncStep::kSync) {
      failed = stop(RepoCreationStep::kBootstrap, done.failure->cause);
    }
    if (done.failure->step == ResyncStep::kReload) {
      return stop(RepoCreationStep::kReloadCreated, done.failure->cause);
    }
  } else if (!out.imported) {
    if (base::Status st = applyRepoInfoPresetByType(registry, done.stored, repo_type); !st.ok()) {
      failed = stop(RepoCreationStep::kPreset, st);
    }
  }
  if (failed) {
    if (failed->step != RepoCreationStep::kInsert) {
      (void)db.DeleteByKey<models::Repository>(out.row.ID);
    }
    return failed;
  }
  out.created = std::move(done.stored);
  return std::nullopt;
}

}  // namespace

bool sameRepoBinding(const models::Repository& want, const models::Repository& got) {
  return got.IsInternal == want.IsInternal && got.ExternalDeviceName == want.ExternalDeviceName &&
         got.RootPath == want.RootPath;
}

RepoCreation CreateRepository(Registry& registry, models::Repository row,
                              const std::string& repo_type) {
  RepoCreation out;
  out.row = std::move(row);
  const RegistrationHold placement(registry.Registration());
  if (std::optional<LocationRefusal> refused =
          checkRepoLocation(registry, out.row, PlaceChange::kRegister)) {
    out.failure = RepoCreationFailure{RepoCreationStep::kLocation, {}, {{}, std::move(*refused)}};
    return out;
  }
  if (base::Status ready = ensureRepoRootExistsForCreate(out.row); !ready.ok()) {
    out.failure = stop(RepoCreationStep::kPrepareRoot, ready);
    return out;
  }
  base::StatusOr<ExistingRepoUUID> existing = detectExistingRepoUUIDForCreate(registry, out.row);
  if (!existing.ok()) {
    out.failure = stop(RepoCreationStep::kInspectExisting, existing.status());
    return out;
  }
  out.imported = existing->found;
  if (out.imported) {
    out.row.RepoUUID = existing->uuid;
    // Logged here, before the insert and the bootstrap's lines.
    base::Log("CreateRepo: importing existing repo db root=" + base::Quote(out.row.RootPath) +
              " dbfile=" + base::Quote(out.row.DBFile) +
              " repo_uuid=" + base::Quote(out.row.RepoUUID));
  }
  // A new repository's row is inserted without a uuid: a registry row that
  // carries one is bound to the database at its place (RepoDBOpening), and
  // until the first bootstrap has made that database there is none. The
  // bootstrap gives the new metadata row a new uuid, and the registry row
  // takes it from there.
  out.failure = registerRow(registry, out, repo_type);
  return out;
}

}  // namespace repository
