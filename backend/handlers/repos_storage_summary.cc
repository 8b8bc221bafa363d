/*
 * Answers a repository's storage summary. loadRepositoryOrAnswer resolves the registry row.
 * catalogue::SummarizeStorage opens the repository database, counts the records and the known
 * sizes, sums the sizes and reads the file-system capacity. When a step stops,
 * answerSummaryFailure maps it to a status and a prefixed message: the opening step is a 400 and
 * each later step is a 500.
 */
#include "handlers/repos_storage_summary.h"

#include <optional>
#include <string>

#include "catalogue/storage_summary.h"
#include "handlers/request_helpers.h"
#include "json/json.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kPrepareDBFailed[] = "prepare repo db failed: ";
constexpr char kCountFailed[] = "count repoisos failed: ";
constexpr char kCountKnownFailed[] = "count known size failed: ";
constexpr char kSumFailed[] = "sum size failed: ";
constexpr char kStatFSFailed[] = "statfs failed: ";
}  // namespace answers

// Each step has its own prefix, and the cause's message follows it, so the reply shows which query
// or call stopped.
void answerSummaryFailure(web::Context& ctx,
                          const base::StepFailure<catalogue::StorageSummaryStep>& f) {
  using catalogue::StorageSummaryStep;
  const std::string& cause = f.cause.message();
  switch (f.step) {
    case StorageSummaryStep::kOpenDB:
      return ctx.JSONError(400, answers::kPrepareDBFailed + cause);
    case StorageSummaryStep::kCount:
      return ctx.JSONError(500, answers::kCountFailed + cause);
    case StorageSummaryStep::kCountKnown:
      return ctx.JSONError(500, answers::kCountKnownFailed + cause);
    case StorageSummaryStep::kSumSizes:
      return ctx.JSONError(500, answers::kSumFailed + cause);
    case StorageSummaryStep::kStatFS:
      return ctx.JSONError(500, answers::kStatFSFailed + cause);
  }
}

}  // namespace

void GetRepoStorageSummary(web::Context& ctx, const Services& services) {
  std::optional<models::Repository> repo = loadRepositoryOrAnswer(ctx, services);
  if (!repo) return;
  const catalogue::StorageSummary summary = catalogue::SummarizeStorage(*services.registry, *repo);
  if (summary.failure) return answerSummaryFailure(ctx, *summary.failure);
  // Keys are listed in alphabetical order, and the tests check that order in the reply.
  ctx.JSON(200,
           json::Map({{"available_bytes", summary.available_bytes},
                      {"db_path", summary.db_path},
                      {"disk_total_bytes", summary.disk_total_bytes},
                      {"has_incomplete_size", summary.iso_count - summary.size_known_count >= 1},
                      {"iso_count", summary.iso_count},
                      {"repo_id", repo->ID},
                      {"repo_name", repo->Name},
                      {"root_path", summary.root},
                      {"size_known_count", summary.size_known_count},
                      {"size_missing_count", summary.size_missing_count},
                      {"total_size_bytes", summary.total_size_bytes}}));
}

}  // namespace handlers
