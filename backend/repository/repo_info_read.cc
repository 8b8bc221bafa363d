/*
 * Reads a repository's metadata row in three ordered steps: ensure it in the repository's own
 * database, check its binding against the registry's main database, then sync the registry row's
 * cache from it. The first failing step returns an empty RepoInfoRead marked with that step and
 * its status.
 */
#include "repository/repo_info_read.h"

#include <memory>
#include <utility>

#include "base/step_outcome.h"
#include "repository/repo_bootstrap.h"
#include "repository/repo_info_meta.h"

namespace repository {
RepoInfoRead ReadBoundRepoInfo(Registry& registry, const models::Repository& repo,
                               const RepoDatabase& repo_db) {
  base::StatusOr<models::RepoInfo> info = EnsureRepoInfoFromRepository(*repo_db.db, repo);
  if (!info.ok()) return base::stoppedAt(RepoInfoRead{}, RepoInfoReadStep::kEnsure, info.status());
  // The binding check runs before the sync, so a row bound to another registry row never reaches
  // the registry cache.
  if (base::Status binding = DetectRepositoryBindingConflict(registry.Main(), repo, *info);
      !binding.ok()) {
    return base::stoppedAt(RepoInfoRead{}, RepoInfoReadStep::kBinding, binding);
  }
  if (base::Status synced = SyncRepositoryCacheFromRepoInfo(registry.Main(), repo, *info);
      !synced.ok()) {
    return base::stoppedAt(RepoInfoRead{}, RepoInfoReadStep::kSync, synced);
  }
  RepoInfoRead out;
  out.info = std::move(info).value();
  return out;
}

}  // namespace repository
