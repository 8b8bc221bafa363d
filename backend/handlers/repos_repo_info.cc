#include "handlers/repos_repo_info.h"

#include "database/main_db.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "repository/repo_bootstrap.h"
#include "repository/repo_info_meta.h"

namespace handlers {

void GetRepoInfo(web::Context& ctx) {
  std::optional<models::Repository> repo = loadRepositoryOrAnswer(ctx);
  if (!repo) return;
  std::optional<repository::RepoDatabase> scoped = openRepoDBOrAnswer(ctx, *repo);
  if (!scoped) return;

  base::StatusOr<models::RepoInfo> info =
      repository::EnsureRepoInfoFromRepository(*scoped->db, *repo);
  if (!info.ok()) return ctx.JSONError(500, "load repo_info failed: " + info.status().message());

  std::shared_ptr<orm::DB> main_db = mainDBOrAnswer(ctx);
  if (!main_db) return;
  base::Status binding = repository::DetectRepositoryBindingConflict(*main_db, *repo, *info);
  if (!binding.ok()) {
    // A failed registry query is a database failure, not a conflict.
    return ctx.JSONError(binding.Is(base::ErrorKind::kConflict) ? 409 : 500, binding.message());
  }
  base::Status synced = repository::SyncRepositoryCacheFromRepoInfo(*main_db, *repo, *info);
  if (!synced.ok()) return ctx.JSONError(500, "sync repository cache failed: " + synced.message());

  ctx.JSON(200, json::ToJson(*info));
}

}  // namespace handlers
