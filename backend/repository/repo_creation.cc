#include "repository/repo_creation.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "repository/new_repo_place.h"
#include "repository/repo_bootstrap.h"
#include "repository/repo_info_meta.h"

namespace repository {
namespace {

std::optional<RepoCreationFailure> stop(RepoCreationStep step, base::Status cause) {
  return RepoCreationFailure{step, std::move(cause), {}};
}

// The steps after the insert; the caller takes the row out on their failure.
std::optional<RepoCreationFailure> bootstrap(orm::DB& db, const RepoCreation& out,
                                             const std::string& repo_type) {
  base::StatusOr<models::Repository> stored = db.FindByKey<models::Repository>(out.row.ID);
  if (!stored.ok()) return stop(RepoCreationStep::kReload, stored.status());
  if (!sameRepoBinding(out.row, *stored)) {
    return RepoCreationFailure{RepoCreationStep::kBindingMismatch, {}, *stored};
  }
  if (base::Status st = BootstrapSingleRepository(db, *stored); !st.ok()) {
    return stop(RepoCreationStep::kBootstrap, st);
  }
  if (!out.imported) {
    if (base::Status st = applyRepoInfoPresetByType(*stored, repo_type); !st.ok()) {
      return stop(RepoCreationStep::kPreset, st);
    }
  }
  return std::nullopt;
}

}  // namespace

bool sameRepoBinding(const models::Repository& want, const models::Repository& got) {
  return got.IsInternal == want.IsInternal && got.ExternalDeviceName == want.ExternalDeviceName &&
         got.RootPath == want.RootPath;
}

RepoCreation CreateRepository(const base::StatusOr<orm::DB*>& main_db, models::Repository row,
                              const std::string& repo_type) {
  RepoCreation out;
  out.row = std::move(row);
  if (base::Status ready = ensureRepoRootExistsForCreate(out.row); !ready.ok()) {
    out.failure = stop(RepoCreationStep::kPrepareRoot, ready);
    return out;
  }
  base::StatusOr<ExistingRepoUUID> existing = detectExistingRepoUUIDForCreate(out.row);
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
  } else {
    base::StatusOr<std::string> uuid = repositoryOrNewUUID("");
    if (!uuid.ok()) {
      out.failure = stop(RepoCreationStep::kGenerateUUID, uuid.status());
      return out;
    }
    out.row.RepoUUID = std::move(uuid).value();
  }

  base::Status inserted = main_db.ok() ? (*main_db)->Insert(out.row) : main_db.status();
  if (!inserted.ok()) {
    out.failure = stop(RepoCreationStep::kInsert, inserted);
    return out;
  }
  orm::DB& db = **main_db;
  if ((out.failure = bootstrap(db, out, repo_type))) {
    (void)db.DeleteByKey<models::Repository>(out.row.ID);
    return out;
  }
  base::StatusOr<models::Repository> created = db.FindByKey<models::Repository>(out.row.ID);
  if (!created.ok()) {
    out.failure = stop(RepoCreationStep::kReloadCreated, created.status());
    return out;
  }
  out.created = std::move(created).value();
  return out;
}

}  // namespace repository
