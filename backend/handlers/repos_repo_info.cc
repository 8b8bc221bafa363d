/*
 * Answers a GET for one repository's metadata row. loadRepositoryOrAnswer resolves the registry
 * row; it answers the request itself and returns nothing when it fails.
 * catalogue::ReadRepoInfoOnRequest then does the reading. AnswerRepoInfoFailure maps a stopped
 * reading to a status and a prefixed text: a failed database opening is a 400, and each later read
 * step has its own answer.
 */
#include "handlers/repos_repo_info.h"

#include <string>

#include "catalogue/repo_info_reading.h"
#include "handlers/request_helpers.h"
#include "json/json.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kPrepareDBFailed[] = "prepare repo db failed: ";
constexpr char kLoadInfoFailed[] = "load repo_info failed: ";
constexpr char kSyncFailed[] = "sync repository cache failed: ";
}  // namespace answers

// Answers a reading that stopped.
void AnswerRepoInfoFailure(
    web::Context& ctx,
    const base::StepFailure<catalogue::RepoInfoReadingStep, catalogue::RepoInfoReadingDetail>& f) {
  using repository::RepoInfoReadStep;
  const std::string& cause = f.cause.message();
  // Only an opening failure is judged by the outer step; every other failure is sorted by the
  // detail's read step in the switch below.
  if (f.step == catalogue::RepoInfoReadingStep::kOpenDB) {
    return ctx.JSONError(400, answers::kPrepareDBFailed + cause);
  }
  switch (f.detail.read_step) {
    case RepoInfoReadStep::kEnsure:
      return ctx.JSONError(500, answers::kLoadInfoFailed + cause);
    case RepoInfoReadStep::kBinding:
      // A failed registry query is a database failure, not a conflict.
      return ctx.JSONError(f.cause.Is(base::ErrorKind::kConflict) ? 409 : 500, cause);
    case RepoInfoReadStep::kSync:
      return ctx.JSONError(500, answers::kSyncFailed + cause);
  }
}

}  // namespace

void GetRepoInfo(web::Context& ctx, const Services& services) {
  std::optional<models::Repository> repo = loadRepositoryOrAnswer(ctx, services);
  if (!repo) return;
  const catalogue::RepoInfoReading read =
      catalogue::ReadRepoInfoOnRequest(*services.registry, *repo);
  // A failed reading answers and returns here, so 200 is only sent with a complete info row.
  if (read.failure) return AnswerRepoInfoFailure(ctx, *read.failure);
  ctx.JSON(200, json::ToJson(read.info));
}

}  // namespace handlers
