// Merge transfers as tracked background tasks: the in-memory task table and
// the worker that runs one task (the endpoints are handlers/merge_transfer.h).
//
// Tasks live in memory until the process ends; a merge cut off by the end of
// the process is not resumed. A running task claims both its repositories by
// id (repository/repo_claims.h) until it ends: a repository takes part in at
// most one running transfer at a time, as source or as target, so that a
// clean-up never removes a database under another transfer's open handle,
// and its place does not change under the task (PUT /repos/:id/path is
// refused meanwhile).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/thread_annotations.h"
#include "base/time.h"
#include "json/json.h"
#include "models/repository.h"
#include "records/intent_journal.h"
#include "repository/registry.h"
#include "repository/repo_claims.h"
#include "transfer/merge_flow.h"

namespace transfer {

// Task states.
inline constexpr char kMergeTaskRunning[] = "running";
inline constexpr char kMergeTaskCompleted[] = "completed";
inline constexpr char kMergeTaskFailed[] = "failed";

// One task record, and the reply of the polling endpoint.
struct RepoMergeTaskSnapshot {
  std::string TaskID;  // "merge-<creation ns since the epoch>-<%06d sequence>"
  std::string Status;  // kMergeTaskRunning, kMergeTaskCompleted or kMergeTaskFailed
  uint64_t SourceRepoID = 0;
  uint64_t TargetRepoID = 0;
  double ProgressPercent = 0;
  int64_t Processed = 0;    // as last reported
  int64_t Total = 0;        // as last reported
  std::string CurrentFile;  // last element of the path last reported
  std::string CurrentStep;  // step last reported; "start" at creation
  std::string Message;      // "merge task started", "merge task failed", the clean-up's message
  std::string Error;        // failure text, trimmed; left out of the JSON when empty
  base::Time StartedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> FinishedAt;           // left out while absent
  std::optional<RepoMergeFlowResult> Flow;        // once the flow returned without error
  std::optional<RepoMergeCleanupResult> Cleanup;  // once the clean-up returned without error
};

// The snapshot as JSON, keys in field order (times RFC 3339).
json::Value ToJson(const RepoMergeTaskSnapshot& task);

// The percent rule: with total > 0, min(total, max(processed, 0)) * 100 /
// total; else 100 for a completed task and 0 otherwise.
double calculateRepoMergeProgressPercent(int64_t processed, int64_t total, std::string_view status);

// The table of merge tasks. One reader-writer lock guards the table and every
// task in it; readers get copies taken under the lock, never references.
// Every operation on an id that is not in the table does nothing.
class repoMergeTaskManager {
 public:
  // With a claims table of its own (tests).
  repoMergeTaskManager() : claims_(&own_claims_) {}
  // Claiming its tasks' repositories in `claims`, which outlives it.
  explicit repoMergeTaskManager(repository::RepoClaims& claims) : claims_(&claims) {}
  repoMergeTaskManager(const repoMergeTaskManager&) = delete;
  repoMergeTaskManager& operator=(const repoMergeTaskManager&) = delete;

  // A new running task over the two repositories, or nullopt (and no task)
  // when either is claimed (the source or target of a running task, or in a
  // change of its place). Ids take the creation time and an atomically
  // incremented sequence (1 first).
  std::optional<RepoMergeTaskSnapshot> createTask(uint64_t source_repo_id, uint64_t target_repo_id);
  // A copy of the task; nullopt when there is none.
  std::optional<RepoMergeTaskSnapshot> getTask(const std::string& task_id) const;

  // Stores a report of a running task (dropped for a finished one):
  // processed and total when not negative, the step when not empty, the
  // last element of the path when that is not blank; recomputes the percent.
  void updateProgress(const std::string& task_id, int64_t processed, int64_t total,
                      const std::string& current_path, const std::string& current_step);
  void setFlowResult(const std::string& task_id, const RepoMergeFlowResult& flow);
  void setCleanupResult(const std::string& task_id, const RepoMergeCleanupResult& cleanup);
  // Ends the task as failed with `error_text` trimmed (whatever its status),
  // and frees its repositories for other transfers.
  void markFailed(const std::string& task_id, const std::string& error_text);
  // Ends the task as completed with the clean-up's message ("merge task
  // completed" when that is blank), and frees its repositories. Does not
  // store the clean-up result (setCleanupResult does).
  void markCompleted(const std::string& task_id, const RepoMergeCleanupResult& cleanup);

 private:
  // The finish of a task.
  void finishLocked(RepoMergeTaskSnapshot& task, const char* status) DS_REQUIRES(mu_);

  // Held as writer while the tasks' repositories are claimed or given back:
  // the claims table's own lock is a leaf, taken after this one.
  mutable base::SharedMutex mu_;
  std::map<std::string, RepoMergeTaskSnapshot> tasks_ DS_GUARDED_BY(mu_);
  repository::RepoClaims own_claims_;
  repository::RepoClaims* claims_;  // where the repositories of running tasks are claimed
  std::atomic<uint64_t> seq_{0};
};

// The body of a merge task's worker: the flow, then the clean-up, each
// failure ending the task as failed ("execute merge flow failed: ",
// "execute cleanup failed: "). `source_repo` and `target_repo` are the rows
// the request read; each stage works on the rows as stored when it begins
// (read again by id from the main database), so that both act on the
// repositories' current places. Writes no log lines. The flow journals in
// `journal`.
void runRepoMergeTask(repository::Registry& registry, const records::IntentJournal& journal,
                      repoMergeTaskManager& tasks, const std::string& task_id,
                      const models::Repository& source_repo, const models::Repository& target_repo);

// Starts the task's worker (base::Tracker, "RepoMergeTask") running
// runRepoMergeTask on copies of the two rows and of `journal`, and returns
// at once; the worker keeps a share of `registry` and of `tasks`. A worker
// gone without having finished its task (an exception escaped, or no thread
// could be started) fails the task with "merge task ended unexpectedly", so
// that its repositories are freed for other transfers.
void startRepoMergeTask(repository::Registry& registry, const records::IntentJournal& journal,
                        std::shared_ptr<repoMergeTaskManager> tasks, const std::string& task_id,
                        const models::Repository& source_repo,
                        const models::Repository& target_repo);

}  // namespace transfer
