/*
 * Serves the two re-index endpoints. Each handler logs its start, loads the registry row named by
 * ":id", and passes it with the registry and the journal to the full or incremental re-index in
 * normalization. If the run reports a failure, answerFailure turns the step where it stopped into
 * a status and message, logging some steps first. Otherwise the handler logs the result with the
 * elapsed time and answers 200, listing the background pipeline steps. The answer texts live in
 * one nested namespace so both endpoints answer with identical wording.
 */
#include "handlers/repos_normalize.h"

#include <chrono>
#include <cinttypes>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "normalization/pipeline.h"
#include "normalization/reindex.h"
#include "normalization/reindex_repo.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kMissingID[] = "missing id";
constexpr char kRepoNotFound[] = "repo not found";
constexpr char kDBQueryFailed[] = "db query failed: ";
constexpr char kPrepareDBFailed[] = "prepare repo db failed: ";
constexpr char kScanFailed[] = "scan repo path failed: ";
constexpr char kRebuildFailed[] = "rebuild repoisos failed: ";
constexpr char kQueryRecordsFailed[] = "query repoisos failed: ";
constexpr char kStatExistingFailed[] = "stat existing repo iso failed: ";
constexpr char kUpdateMissingFailed[] = "update missing flag failed: ";
constexpr char kInsertNewFailed[] = "insert new repoisos failed: ";
constexpr char kFullDone[] = "normalize completed";
constexpr char kIncrementalDone[] = "incremental normalize triggered";
}  // namespace answers

using Clock = std::chrono::steady_clock;

// Measures elapsed time on the monotonic clock, so a wall-clock change during a run cannot skew
// the logged duration; base::FormatDuration does the formatting.
std::string since(Clock::time_point start) { return base::FormatDuration(Clock::now() - start); }

// The first steps both endpoints share, each logging its failures under the
// endpoint's own name `op`.

// The registry row named by the untrimmed ":id"; answers and returns nullopt
// on failure.
std::optional<models::Repository> loadRepoLogged(web::Context& ctx, const Services& services,
                                                 const char* op, const std::string& id) {
  // Only an empty ":id" is rejected here, before any database access. Any other text, including a
  // non-number such as "abc" or an untrimmed " 1", goes to the lookup, which answers 404 when no
  // row matches.
  if (id.empty()) {
    ctx.JSONError(400, answers::kMissingID);
    return std::nullopt;
  }
  // The log lines show the id as far as a NUL, as the other lines do.
  const std::string logged_id = id.c_str();
  // The four texts are, in order: the not-found answer, the query-failure prefix, and the log line
  // for each of those two cases. repositoryOrAnswer answers and logs by itself, so callers only
  // need to check for nullopt and return.
  return repositoryOrAnswer(ctx, services, id,
                            {answers::kRepoNotFound, answers::kDBQueryFailed,
                             std::string(op) + ": repo not found id=" + logged_id,
                             std::string(op) + ": query failed id=" + logged_id});
}

// Keeps the order of the step names, because the answer lists steps in the order the pipeline runs
// them. An empty vector yields an empty JSON array rather than null.
json::Value stepList(const std::vector<std::string>& names) {
  json::Value list = json::Value::array();
  for (const std::string& n : names) list.push_back(n);
  return list;
}

// The op names come from normalization, so this file's log lines ("ForceNormalizeRepo: done ...")
// and the re-index's own stage lines share one prefix.
constexpr const char* kFullOp = normalization::kFullReindexName;
constexpr const char* kIncrementalOp = normalization::kIncrementalReindexName;

// The answer, and before it the log line, for a run that stopped at
// `failure`; `id` is the request's ":id", `run` the outcome (where the
// repository and its database lie).
template <typename Run>
void answerFailure(web::Context& ctx, const char* op, const std::string& id,
                   const models::Repository& repo, const Run& run) {
  // Called only when run.failure is set; both result types provide failure, root and db_path,
  // which is why this is a template.
  const normalization::ReindexFailure& failure = *run.failure;
  const std::string& cause = failure.cause.message();
  // The status depends only on the step. Opening the scoped database answers 400; for example, a
  // root that does not exist gives "prepare repo db failed: repo root not found". A retired
  // repository answers 409. Every other step answers 500 with its own prefix.
  switch (failure.step) {
    case normalization::ReindexStep::kOpenDB:
      base::Log(base::StrFormat("%s: open scoped db failed id=%s error=%s", op, id.c_str(),
                                cause.c_str()));
      return ctx.JSONError(400, answers::kPrepareDBFailed + cause);
    // Scan failures log the root that was walked, and rebuild failures log the database path. Both
    // are taken from the run's outcome rather than from the registry row.
    case normalization::ReindexStep::kScan:
      base::Log(base::StrFormat("%s: scan failed id=%s root=%s error=%s", op, id.c_str(),
                                run.root.c_str(), cause.c_str()));
      return ctx.JSONError(500, answers::kScanFailed + cause);
    case normalization::ReindexStep::kRebuild:
      base::Log(base::StrFormat("%s: rebuild index failed id=%s db=%s error=%s", op, id.c_str(),
                                run.db_path.c_str(), cause.c_str()));
      return ctx.JSONError(500, answers::kRebuildFailed + cause);
    // From this step on, the log carries the numeric repo.ID instead of the request's ":id" text.
    case normalization::ReindexStep::kLoadRows:
      base::Log(base::StrFormat("%s: query existing rows failed repo=%" PRIu64 " error=%s", op,
                                repo.ID, cause.c_str()));
      return ctx.JSONError(500, answers::kQueryRecordsFailed + cause);
    // These two steps answer without a log line of their own in this file.
    case normalization::ReindexStep::kCheckPresence:
      return ctx.JSONError(500, answers::kStatExistingFailed + cause);
    case normalization::ReindexStep::kUpdateMissingFlag:
      return ctx.JSONError(500, answers::kUpdateMissingFailed + cause);
    case normalization::ReindexStep::kInsertNew:
      // detail.new_records is the number of rows the failed insert tried to add. %zu is used for
      // it.
      base::Log(base::StrFormat("%s: insert new rows failed repo=%" PRIu64
                                " total_new=%zu error=%s",
                                op, repo.ID, failure.detail.new_records, cause.c_str()));
      return ctx.JSONError(500, answers::kInsertNewFailed + cause);
    case normalization::ReindexStep::kRetired:
      // The cause is the whole message here, with no prefix, unlike every other step.
      return ctx.JSONError(409, cause);
  }
}

}  // namespace

// Full re-index: load the row, run FullReindexRepo, and answer. The call returns once the
// post-index pipeline has been started, so the answer never waits for digests or sizes.
void ForceNormalizeRepo(web::Context& ctx, const Services& services) {
  const Clock::time_point start = Clock::now();
  logRequestStart(ctx, kFullOp);
  const std::string id = ctx.Param("id");
  std::optional<models::Repository> repo = loadRepoLogged(ctx, services, kFullOp, id);
  if (!repo) return;
  base::Log(base::StrFormat("%s: repo loaded id=%" PRIu64 " name=%s internal=%s root=%s db_file=%s",
                            kFullOp, repo->ID, base::Quote(repo->Name).c_str(),
                            base::FormatBool(repo->IsInternal), base::Quote(repo->RootPath).c_str(),
                            base::Quote(repo->DBFile).c_str()));
  const normalization::FullReindexResult run =
      normalization::FullReindexRepo(*services.registry, services.journal, *repo);
  if (run.failure) return answerFailure(ctx, kFullOp, id, *repo, run);
  // Every freshly indexed row is handed to the post-index pipeline, so the same count is reported
  // both as iso_count and as normalize_pending. For example, two scanned images give 2 and 2.
  const int64_t count = run.indexed;
  base::Log(base::StrFormat(
      "%s: done id=%" PRIu64 " name=%s root=%s db=%s indexed=%" PRId64 " elapsed=%s", kFullOp,
      repo->ID, base::Quote(repo->Name).c_str(), base::Quote(run.root).c_str(),
      base::Quote(run.db_path).c_str(), count, since(start).c_str()));
  // table_name is taken from the model, so the answer follows the table the rows are actually
  // stored in.
  ctx.JSON(200, json::Map({
                    {"message", answers::kFullDone},
                    {"repo_id", repo->ID},
                    {"root_path", run.root},
                    {"db_path", run.db_path},
                    {"iso_count", count},
                    {"normalize_async", true},
                    {"normalize_pending", count},
                    {"normalize_steps", stepList(normalization::DefaultStepNames())},
                    {"table_name", models::RepoISO::TableName()},
                }));
}

void ForceNormalizeRepoIncremental(web::Context& ctx, const Services& services) {
  const Clock::time_point start = Clock::now();
  logRequestStart(ctx, kIncrementalOp);
  const std::string id = ctx.Param("id");
  std::optional<models::Repository> repo = loadRepoLogged(ctx, services, kIncrementalOp, id);
  if (!repo) return;
  // The id is kept once and used for both the log line and the answer.
  const uint64_t repo_id = repo->ID;
  const normalization::IncrementalReindexResult run =
      normalization::IncrementalReindexRepo(*services.registry, services.journal, *repo);
  if (run.failure) return answerFailure(ctx, kIncrementalOp, id, *repo, run);
  const normalization::IncrementalReindexCounts& counts = run.counts;

  // Each count is cast to long long to match %lld, whatever integer type the counts struct
  // declares.
  base::Log(base::StrFormat(
      "%s: done repo=%" PRIu64
      " root=%s db=%s scanned=%lld inserted=%lld existing=%lld "
      "missing_marked=%lld missing_recovered=%lld missing_total=%lld missing_meta=%lld "
      "elapsed=%s",
      kIncrementalOp, repo_id, base::Quote(run.root).c_str(), base::Quote(run.db_path).c_str(),
      static_cast<long long>(counts.scanned), static_cast<long long>(counts.inserted),
      static_cast<long long>(counts.existing), static_cast<long long>(counts.missing_marked),
      static_cast<long long>(counts.missing_recovered),
      static_cast<long long>(counts.missing_total), static_cast<long long>(counts.missing_meta),
      since(start).c_str()));
  // New rows get the default post-index steps. Present rows that lack a size or digest get only
  // the two backfill steps named here.
  ctx.JSON(200, json::Map({
                    {"message", answers::kIncrementalDone},
                    {"repo_id", repo_id},
                    {"root_path", run.root},
                    {"db_path", run.db_path},
                    {"scanned_iso_count", counts.scanned},
                    {"existing_iso_count", counts.existing},
                    {"existing_missing_marked_count", counts.missing_marked},
                    {"existing_missing_recovered_count", counts.missing_recovered},
                    {"existing_missing_total_count", counts.missing_total},
                    {"inserted_new_iso_count", counts.inserted},
                    {"existing_missing_meta_count", counts.missing_meta},
                    {"new_records_async_steps", stepList(normalization::DefaultStepNames())},
                    {"existing_async_steps", stepList({"file-size-backfill", "md5-backfill"})},
                    {"normalize_async", true},
                }));
}

}  // namespace handlers
