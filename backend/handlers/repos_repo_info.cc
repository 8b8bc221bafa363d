#include "handlers/repos_repo_info.h"

#include <string>

#include "handlers/request_helpers.h"
#include "json/json.h"
#include "repository/repo_info_read.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kLoadInfoFailed[] = "load repo_info failed: ";
constexpr char kSyncFailed[] = "sync repository cache failed: ";
}  // namespace answers

// Answers a read that stopped.
void AnswerRepoInfoFailure(web::Context& ctx, const repository::RepoInfoReadFailure& f) {
  using repository::RepoInfoReadStep;
  const std::string& cause = f.cause.message();
  switch (f.step) {
    case RepoInfoReadStep::kEnsure:
      return ctx.JSONError(500, answers::kLoadInfoFailed + cause);
    case RepoInfoReadStep::kMainDB:
      return ctx.JSONError(500, cause);
    case RepoInfoReadStep::kBinding:
      // A failed registry query is a database failure, not a conflict.
      return ctx.JSONError(f.cause.Is(base::ErrorKind::kConflict) ? 409 : 500, cause);
    case RepoInfoReadStep::kSync:
      return ctx.JSONError(500, answers::kSyncFailed + cause);
  }
}

}  // namespace

void GetRepoInfo(web::Context& ctx) {
  std::optional<models::Repository> repo = loadRepositoryOrAnswer(ctx);
  if (!repo) return;
  // A foreign database at the place answers as the binding conflict it is.
  std::optional<repository::RepoDatabase> scoped =
      openRepoDBOrAnswer(ctx, *repo, repository::RepoDBOpening::kBinding);
  if (!scoped) return;
  const repository::RepoInfoRead read = repository::ReadBoundRepoInfo(*repo, *scoped);
  if (read.failure) return AnswerRepoInfoFailure(ctx, *read.failure);
  ctx.JSON(200, json::ToJson(read.info));
}

}  // namespace handlers
