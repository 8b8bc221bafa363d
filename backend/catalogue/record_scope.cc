/*
 * Runs the lookups that open one record's scope in a fixed order. It writes each result into
 * *scope as soon as that step succeeds, and returns the first failing step with its cause, or
 * nullopt when all steps succeed.
 */
#include "catalogue/record_scope.h"

#include <utility>

#include "catalogue/id_lookup.h"
#include "repository/repo_info_meta.h"

namespace catalogue {

std::optional<base::StepFailure<ScopeStep>> OpenRecordScope(repository::Registry& registry,
                                                            std::string_view repo_text,
                                                            std::string_view iso_text,
                                                            bool with_info, RecordScope* scope) {
  base::StatusOr<models::Repository> repo = FindRepositoryByIDText(registry, repo_text);
  // On any failure, the fields that earlier steps filled stay set in *scope, and the later fields
  // keep whatever they held before.
  if (!repo.ok()) return {{ScopeStep::kRepoLookup, repo.status()}};
  scope->repo = std::move(repo).value();
  base::StatusOr<repository::RepoDatabase> repo_db =
      repository::openRepoScopedDB(registry, scope->repo);
  if (!repo_db.ok()) return {{ScopeStep::kOpenDB, repo_db.status()}};
  scope->repo_db = std::move(repo_db).value();
  // Without with_info this step is skipped, so scope->info is left untouched and kRepoInfo cannot
  // be reported.
  if (with_info) {
    base::StatusOr<models::RepoInfo> info =
        repository::EnsureRepoInfoFromRepository(*scope->repo_db.db, scope->repo);
    if (!info.ok()) return {{ScopeStep::kRepoInfo, info.status()}};
    scope->info = std::move(info).value();
  }
  base::StatusOr<models::RepoISO> record = FindRecordByIDText(scope->repo_db, iso_text);
  if (!record.ok()) return {{ScopeStep::kRecordLookup, record.status()}};
  scope->record = std::move(record).value();
  return std::nullopt;
}

}  // namespace catalogue
