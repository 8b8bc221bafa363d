#include "repository/repo_info_read.h"

#include <memory>
#include <utility>

#include "database/main_db.h"
#include "repository/repo_bootstrap.h"
#include "repository/repo_info_meta.h"

namespace repository {
namespace {

RepoInfoRead stop(RepoInfoReadStep step, base::Status cause) {
  RepoInfoRead out;
  out.failure = RepoInfoReadFailure{step, std::move(cause)};
  return out;
}

}  // namespace

RepoInfoRead ReadBoundRepoInfo(const models::Repository& repo, const RepoDatabase& repo_db) {
  base::StatusOr<models::RepoInfo> info = EnsureRepoInfoFromRepository(*repo_db.db, repo);
  if (!info.ok()) return stop(RepoInfoReadStep::kEnsure, info.status());
  base::StatusOr<std::shared_ptr<orm::DB>> main = database::MainDB();
  if (!main.ok()) return stop(RepoInfoReadStep::kMainDB, main.status());
  if (base::Status binding = DetectRepositoryBindingConflict(**main, repo, *info); !binding.ok()) {
    return stop(RepoInfoReadStep::kBinding, binding);
  }
  if (base::Status synced = SyncRepositoryCacheFromRepoInfo(**main, repo, *info); !synced.ok()) {
    return stop(RepoInfoReadStep::kSync, synced);
  }
  RepoInfoRead out;
  out.info = std::move(info).value();
  return out;
}

}  // namespace repository
