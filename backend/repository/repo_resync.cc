/*
 * Takes a registry row change through write, bootstrap and reload, stopping at the first failing
 * step and recording that step with its status. The reload by ID makes the returned row the stored
 * one.
 */
#include "repository/repo_resync.h"

#include <utility>

#include "repository/repo_bootstrap.h"

namespace repository {

Resynced saveResyncReload(Registry& registry, models::Repository row, const RowSave& save,
                          RepoDBOpening opening) {
  orm::DB& main_db = registry.Main();
  Resynced out;
  // A null save skips the write, for changes already written.
  if (save) {
    if (base::Status saved = save(main_db, row); !saved.ok()) {
      out.failure = ResyncFailure{ResyncStep::kSave, saved};
      return out;
    }
  }
  // The bootstrap sees the row as the save left it.
  if (base::Status synced = BootstrapSingleRepository(registry, row, nullptr, opening);
      !synced.ok()) {
    out.failure = ResyncFailure{ResyncStep::kSync, synced};
    return out;
  }
  // Reading back yields the database's columns rather than the in-memory copy.
  base::StatusOr<models::Repository> reloaded = main_db.FindByKey<models::Repository>(row.ID);
  if (!reloaded.ok()) {
    out.failure = ResyncFailure{ResyncStep::kReload, reloaded.status()};
    return out;
  }
  out.stored = std::move(reloaded).value();
  return out;
}

base::Status saveRegistryRow(orm::DB& main_db, models::Repository& row) {
  return main_db.Save(row);
}

}  // namespace repository
