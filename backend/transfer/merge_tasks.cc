/*
 * Keeps the in-memory table of merge tasks and runs one task's worker. createTask claims both
 * repository ids and stores a running snapshot under one writer lock. The worker reloads both
 * rows, runs the flow while feeding its reports into updateProgress, and stores the flow result.
 * It then reloads the source for the clean-up and ends through markCompleted or markFailed. Both
 * endings go through finishLocked, which gives the claims back only for a task still running.
 * UnfinishedTaskGuard, shared into the worker's closure, fails a task that is still running when
 * the last share of the guard goes.
 */
#include "transfer/merge_tasks.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/tracker.h"

namespace transfer {
namespace {

// Whole seconds times 1e9 plus the sub-second part: 2 s and 500 ns give 2000000500. This is the
// middle part of task ids.
int64_t unixNanos(const base::Time& t) {
  return t.unix_seconds * 1'000'000'000 + static_cast<int64_t>(t.nanos);
}

// Fails a task that is still running when its worker is gone without having
// finished it (an exception escaped, or no thread could be started), so that
// its repositories are freed for other transfers.
class UnfinishedTaskGuard {
 public:
  UnfinishedTaskGuard(std::shared_ptr<repoMergeTaskManager> tasks, std::string task_id)
      : tasks_(std::move(tasks)), task_id_(std::move(task_id)) {}
  // Runs when the last share of the guard goes: with the worker's closure, or at the end of
  // startRepoMergeTask if the closure was never kept.
  ~UnfinishedTaskGuard() {
    std::optional<RepoMergeTaskSnapshot> task = tasks_->getTask(task_id_);
    // A task the worker already ended keeps its own status and message, so on a normal run the
    // guard changes nothing.
    if (task && task->Status == kMergeTaskRunning) {
      tasks_->markFailed(task_id_, "merge task ended unexpectedly");
    }
  }
  // Not copyable, so the worker holds one guard through a shared_ptr and the check runs once.
  UnfinishedTaskGuard(const UnfinishedTaskGuard&) = delete;
  UnfinishedTaskGuard& operator=(const UnfinishedTaskGuard&) = delete;

 private:
  const std::shared_ptr<repoMergeTaskManager> tasks_;
  const std::string task_id_;
};

// The registry row of `as_read` as stored now. The request read the rows
// before its task claimed the two repositories, and the flow takes long:
// what the task acts on is the row by its id, never a copy older than the
// claim. Failures read "<side> repo not found" or "reload <side> repo
// failed: " followed by the cause.
base::StatusOr<models::Repository> storedRow(repository::Registry& registry,
                                             const models::Repository& as_read, const char* side) {
  // Looked up by id in the main database, so a row moved or changed since the request is seen as
  // it is now.
  base::StatusOr<models::Repository> row =
      registry.Main().FindByKey<models::Repository>(as_read.ID);
  if (row.ok()) return row;
  // A missing row gets its own message; every other lookup failure keeps its cause inside the
  // wrapped status.
  if (row.status().IsNotFound()) {
    return base::NotFoundError(std::string(side) + " repo not found");
  }
  return row.status().Wrap(std::string("reload ") + side + " repo failed");
}

}  // namespace

double calculateRepoMergeProgressPercent(int64_t processed, int64_t total,
                                         std::string_view status) {
  if (total > 0) {
    // The processed count is clamped into [0, total]: 5 of 3 gives 3, which is 100%, and -1 of 3
    // gives 0, which is 0%.
    const int64_t done = std::min(total, std::max<int64_t>(processed, 0));
    return static_cast<double>(done) * 100 / static_cast<double>(total);
  }
  // With no positive total the count means nothing, so only the status decides the percent.
  return status == kMergeTaskCompleted ? 100 : 0;
}

json::Value ToJson(const RepoMergeTaskSnapshot& t) {
  json::Value v = json::Value::object();
  v["task_id"] = t.TaskID;
  v["status"] = t.Status;
  v["source_repo_id"] = t.SourceRepoID;
  v["target_repo_id"] = t.TargetRepoID;
  v["progress_percent"] = t.ProgressPercent;
  v["processed"] = t.Processed;
  v["total"] = t.Total;
  v["current_file"] = t.CurrentFile;
  v["current_step"] = t.CurrentStep;
  v["message"] = t.Message;
  if (!t.Error.empty()) v["error"] = t.Error;
  v["started_at"] = base::FormatRFC3339(t.StartedAt);
  v["updated_at"] = base::FormatRFC3339(t.UpdatedAt);
  if (t.FinishedAt) v["finished_at"] = base::FormatRFC3339(*t.FinishedAt);
  // The flow and clean-up results are nested through the ToJson overloads of their own types.
  if (t.Flow) v["flow"] = ToJson(*t.Flow);
  if (t.Cleanup) v["cleanup"] = ToJson(*t.Cleanup);
  return v;
}

std::optional<RepoMergeTaskSnapshot> repoMergeTaskManager::createTask(uint64_t source_repo_id,
                                                                      uint64_t target_repo_id) {
  const base::Time now = base::Time::Now();
  // fetch_add returns the previous value, so the first task gets 1. The number is taken before the
  // claim, so a refused create still uses one up and leaves a gap.
  const uint64_t seq = seq_.fetch_add(1) + 1;
  RepoMergeTaskSnapshot task;
  task.TaskID =
      "merge-" + std::to_string(unixNanos(now)) + "-" + base::ZeroPad(static_cast<int64_t>(seq), 6);
  task.Status = kMergeTaskRunning;
  task.SourceRepoID = source_repo_id;
  task.TargetRepoID = target_repo_id;
  task.CurrentStep = "start";
  task.Message = "merge task started";
  task.StartedAt = now;
  task.UpdatedAt = now;

  // The claim and the insert share one critical section, so the table holds a running task exactly
  // while its claims are held.
  base::WriterMutexLock lock(&mu_);
  // On refusal nothing is stored.
  if (!claims_->TryClaim({source_repo_id, target_repo_id})) return std::nullopt;
  tasks_[task.TaskID] = task;
  return task;
}

std::optional<RepoMergeTaskSnapshot> repoMergeTaskManager::getTask(
    const std::string& task_id) const {
  base::ReaderMutexLock lock(&mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  // Returns a copy made under the reader lock, so callers never hold a reference into the map.
  return it->second;
}

void repoMergeTaskManager::updateProgress(const std::string& task_id, int64_t processed,
                                          int64_t total, const std::string& current_path,
                                          const std::string& current_step) {
  base::WriterMutexLock lock(&mu_);
  auto it = tasks_.find(task_id);
  // Reports reaching a finished task are ignored, so a late callback cannot change the values it
  // ended with.
  if (it == tasks_.end() || it->second.Status != kMergeTaskRunning) return;
  RepoMergeTaskSnapshot& task = it->second;
  // A negative value means "keep the stored one", so a report can update one field alone.
  if (processed >= 0) task.Processed = processed;
  if (total >= 0) task.Total = total;
  if (!current_step.empty()) task.CurrentStep = current_step;
  // A blank path keeps the previous file. Otherwise only the last element is stored: "OS/a.iso"
  // gives "a.iso".
  if (!base::TrimUnicodeSpace(current_path).empty()) task.CurrentFile = base::Base(current_path);
  // Computed from the stored values, not the arguments, so a partial report still yields a
  // consistent percent.
  task.ProgressPercent = calculateRepoMergeProgressPercent(task.Processed, task.Total, task.Status);
  task.UpdatedAt = base::Time::Now();
}

void repoMergeTaskManager::setFlowResult(const std::string& task_id,
                                         const RepoMergeFlowResult& flow) {
  base::WriterMutexLock lock(&mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  // Stored whatever the task's status is.
  it->second.Flow = flow;
  it->second.UpdatedAt = base::Time::Now();
}

void repoMergeTaskManager::setCleanupResult(const std::string& task_id,
                                            const RepoMergeCleanupResult& cleanup) {
  base::WriterMutexLock lock(&mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  it->second.Cleanup = cleanup;
  it->second.UpdatedAt = base::Time::Now();
}

void repoMergeTaskManager::finishLocked(RepoMergeTaskSnapshot& task, const char* status) {
  // Only a running task still holds claims. A second ending, such as markFailed after
  // markCompleted, must not release ids that another task may have claimed since.
  if (task.Status == kMergeTaskRunning) claims_->Release({task.SourceRepoID, task.TargetRepoID});
  const base::Time now = base::Time::Now();
  task.Status = status;
  task.FinishedAt = now;
  task.UpdatedAt = now;
  // Recomputed under the new status: with a total of 0, completing gives 100.
  task.ProgressPercent = calculateRepoMergeProgressPercent(task.Processed, task.Total, task.Status);
}

void repoMergeTaskManager::markFailed(const std::string& task_id, const std::string& error_text) {
  base::WriterMutexLock lock(&mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  // Overwrites the error and status of a task that has already ended too.
  it->second.Error = base::TrimUnicodeSpace(error_text);
  it->second.Message = "merge task failed";
  finishLocked(it->second, kMergeTaskFailed);
}

void repoMergeTaskManager::markCompleted(const std::string& task_id,
                                         const RepoMergeCleanupResult& cleanup) {
  base::WriterMutexLock lock(&mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  // The blank check trims, but a non-blank message is stored as given.
  it->second.Message =
      base::TrimUnicodeSpace(cleanup.Message).empty() ? "merge task completed" : cleanup.Message;
  finishLocked(it->second, kMergeTaskCompleted);
}

void runRepoMergeTask(repository::Registry& registry, const records::IntentJournal& journal,
                      repoMergeTaskManager& tasks, const std::string& task_id,
                      const models::Repository& source_repo,
                      const models::Repository& target_repo) {
  RepoMergeFlowResult flow;
  // Both rows are reloaded before either is checked; a source failure is the one reported.
  base::StatusOr<models::Repository> source = storedRow(registry, source_repo, "source");
  base::StatusOr<models::Repository> target = storedRow(registry, target_repo, "target");
  if (!source.ok() || !target.ok()) {
    const base::Status& cause = !source.ok() ? source.status() : target.status();
    tasks.markFailed(task_id, "execute merge flow failed: " + cause.message());
    return;
  }
  // The callback runs on the worker thread, and its by-reference captures are valid only during
  // this call.
  const base::Status flowed = ExecuteRepoMergeFlowWithProgress(
      registry, journal, *source, *target,
      [&](const RepoMergeProgress& p) {
        tasks.updateProgress(task_id, p.Processed, p.Total, p.CurrentPath, p.CurrentStep);
      },
      &flow);
  if (!flowed.ok()) {
    tasks.markFailed(task_id, "execute merge flow failed: " + flowed.message());
    return;
  }
  // Stored before the clean-up, so a failed clean-up still leaves the flow's result visible.
  tasks.setFlowResult(task_id, flow);

  RepoMergeCleanupResult cleanup;
  // The source as stored now, its place included: the one the clean-up
  // counts and removes. Basic when it was so as requested or is so now.
  source = storedRow(registry, source_repo, "source");
  // The reloaded row is Basic if either it or the requested row was.
  if (source.ok()) source->Basic = source->Basic || source_repo.Basic;
  // A failed reload is reported as a clean-up failure.
  base::Status cleaned =
      source.ok() ? ExecuteRepoMergeCleanup(registry, *source, &cleanup) : source.status();
  if (!cleaned.ok()) {
    tasks.markFailed(task_id, "execute cleanup failed: " + cleaned.message());
    return;
  }
  // Must come before markCompleted, which does not store the result.
  tasks.setCleanupResult(task_id, cleanup);
  tasks.markCompleted(task_id, cleanup);
}

void startRepoMergeTask(repository::Registry& registry, const records::IntentJournal& journal,
                        std::shared_ptr<repoMergeTaskManager> tasks, const std::string& task_id,
                        const models::Repository& source_repo,
                        const models::Repository& target_repo) {
  // The guard goes with the worker's function, whether that ran or not.
  auto guard = std::make_shared<UnfinishedTaskGuard>(tasks, task_id);
  // The closure owns everything it uses: the registry through shared_from_this (so it must be held
  // by a shared_ptr), copies of the journal and both rows, and shares of the tasks and the guard.
  base::Tracker::Global().Start(
      "RepoMergeTask", [guard, registry = registry.shared_from_this(), journal, tasks, task_id,
                        source_repo, target_repo] {
        runRepoMergeTask(*registry, journal, *tasks, task_id, source_repo, target_repo);
      });
}

}  // namespace transfer
