/*
 * Opens a repository's scoped database through the registry, then hands it to the full or
 * incremental re-index run. runOnOpened keeps the order for both: when the open fails, it returns
 * a default-constructed result marked as stopped at kOpenDB with the open's status, and no run
 * starts. Otherwise the opened database goes to the run lambda, whose result is returned as it is.
 */
#include "normalization/reindex_repo.h"

#include <cinttypes>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "repository/repo_runtime_db.h"

namespace normalization {
namespace {

// The run `run` on the opened database of `repo`, or the outcome stopped at
// the opening.
template <typename Result, typename Run>
Result runOnOpened(repository::Registry& registry, const models::Repository& repo, Run run) {
  base::StatusOr<repository::RepoDatabase> repo_db = repository::openRepoScopedDB(registry, repo);
  if (!repo_db.ok()) return base::stoppedAt(Result{}, ReindexStep::kOpenDB, repo_db.status());
  // The database lives in this frame until the run returns, so it stays in scope for the whole run
  // and the caller never holds it.
  return run(*repo_db);
}

}  // namespace

FullReindexResult FullReindexRepo(repository::Registry& registry,
                                  const records::IntentJournal& journal,
                                  const models::Repository& repo) {
  return runOnOpened<FullReindexResult>(
      registry, repo, [&](const repository::RepoDatabase& repo_db) {
        // Only the full run writes this line.
        base::Log(base::StrFormat("%s: scoped db ready id=%" PRIu64 " root_abs=%s db_path=%s",
                                  kFullReindexName, repo.ID, base::Quote(repo_db.root).c_str(),
                                  base::Quote(repo_db.db_path).c_str()));
        return RunFullReindex(registry, journal, repo, repo_db);
      });
}

IncrementalReindexResult IncrementalReindexRepo(repository::Registry& registry,
                                                const records::IntentJournal& journal,
                                                const models::Repository& repo) {
  return runOnOpened<IncrementalReindexResult>(
      registry, repo, [&](const repository::RepoDatabase& repo_db) {
        return RunIncrementalReindex(registry, journal, repo, repo_db);
      });
}

}  // namespace normalization
