/*
 * Runs repository merge transfers in the background and lets clients follow them over HTTP.
 * RequestRepoMergeTransfer checks the two ids and loads both registry rows. It then asks the
 * process-wide repoMergeTasks manager for a task, which is refused while either repository belongs
 * to a running task, and starts runRepoMergeTask on the tracker. The worker runs the merge flow
 * and then the cleanup, feeding progress, results and the final state into the manager by task id;
 * GetRepoMergeTask returns a copy of that state as JSON. The task map and the busy-repository set
 * share one reader-writer lock, and a repository leaves the busy set only when its task leaves the
 * running state.
 */
#include "handlers/repo_merge_tasks.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/tracker.h"
#include "handlers/handlers.h"
#include "repository/trim_space.h"

namespace handlers {
namespace {

using ull = unsigned long long;

// Nanoseconds since the Unix epoch, e.g. 2 s and 5 ns give 2000000005; used only to build task
// ids.
int64_t unixNanos(const base::Time& t) {
  return t.unix_seconds * 1'000'000'000 + static_cast<int64_t>(t.nanos);
}

// The registry row by id for the request endpoint; answers and gives nullopt
// on failure with "<side> repo not found" / "query <side> repo failed: ".
std::optional<models::Repository> loadMergeSideOrAnswer(web::Context& ctx, uint64_t id,
                                                        const std::string& side) {
  const std::shared_ptr<orm::DB>& db = MainDB();
  // With no main database set, the lookup becomes an internal error, so the caller answers 500
  // instead of using a null handle.
  base::StatusOr<models::Repository> repo =
      db ? db->FindByKey<models::Repository>(id)
         : base::StatusOr<models::Repository>(base::InternalError("main database not set"));
  if (repo.ok()) return std::move(repo).value();
  // Only a not-found status answers 404; any other lookup failure answers 500 with the status
  // message appended, e.g. "query source repo failed: <message>".
  if (repo.status().IsNotFound()) {
    ctx.JSONError(404, side + " repo not found");
  } else {
    ctx.JSONError(500, "query " + side + " repo failed: " + repo.status().message());
  }
  return std::nullopt;
}

// Fails a task that is still running when its worker is gone without having
// finished it (an exception escaped, or no thread could be started), so that
// its repositories are freed for other transfers.
class UnfinishedTaskGuard {
 public:
  UnfinishedTaskGuard(repoMergeTaskManager& tasks, std::string task_id)
      : tasks_(tasks), task_id_(std::move(task_id)) {}
  // Runs when the last shared_ptr copy of the guard is dropped, which happens when the worker
  // lambda is destroyed. A task that already completed or failed is left alone because only the
  // running status triggers markFailed.
  ~UnfinishedTaskGuard() {
    std::optional<RepoMergeTaskSnapshot> task = tasks_.getTask(task_id_);
    if (task && task->Status == kMergeTaskRunning) {
      tasks_.markFailed(task_id_, "merge task ended unexpectedly");
    }
  }
  UnfinishedTaskGuard(const UnfinishedTaskGuard&) = delete;
  UnfinishedTaskGuard& operator=(const UnfinishedTaskGuard&) = delete;

 private:
  repoMergeTaskManager& tasks_;
  const std::string task_id_;
};

}  // namespace

// Created with new and never deleted, so its destructor never runs and the manager stays usable by
// workers for the whole life of the process.
repoMergeTaskManager& repoMergeTasks = *new repoMergeTaskManager();

// Percent done, with processed clamped into [0, total]: 30 of 120 gives 25, 150 of 120 gives 100,
// -5 gives 0. With no positive total there is nothing to divide by, so only the completed status
// reads 100 and any other status reads 0.
double calculateRepoMergeProgressPercent(int64_t processed, int64_t total,
                                         std::string_view status) {
  if (total > 0) {
    const int64_t done = std::min(total, std::max<int64_t>(processed, 0));
    return static_cast<double>(done) * 100 / static_cast<double>(total);
  }
  return status == kMergeTaskCompleted ? 100 : 0;
}

// Fields that may be unset are left out of the JSON rather than written empty: error only when
// non-empty, and finished_at, flow and cleanup only when present, so a running task's JSON lacks
// them.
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
  if (t.Flow) v["flow"] = ToJson(*t.Flow);
  if (t.Cleanup) v["cleanup"] = ToJson(*t.Cleanup);
  return v;
}

// The id joins the creation time in nanoseconds with a six-digit counter, e.g.
// "merge-<nanos>-000007" for the seventh task, so two tasks created in the same nanosecond still
// differ. The task is built before the lock is taken, so a refused request still uses up a counter
// value.
std::optional<RepoMergeTaskSnapshot> repoMergeTaskManager::createTask(uint64_t source_repo_id,
                                                                      uint64_t target_repo_id) {
  const base::Time now = base::Time::Now();
  // fetch_add returns the value before the increment, so the first task gets 1.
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

  // The busy check and both insertions happen under one exclusive lock, so two requests naming the
  // same repository cannot both pass. Nullopt means at least one of the two ids is in a running
  // task.
  std::unique_lock lock(mu_);
  if (busy_repos_.count(source_repo_id) > 0 || busy_repos_.count(target_repo_id) > 0) {
    return std::nullopt;
  }
  busy_repos_.insert(source_repo_id);
  busy_repos_.insert(target_repo_id);
  tasks_[task.TaskID] = task;
  // Returns a copy; later changes reach the stored task only through the manager's methods by task
  // id.
  return task;
}

std::optional<RepoMergeTaskSnapshot> repoMergeTaskManager::getTask(
    const std::string& task_id) const {
  // A shared lock lets readers run together; the snapshot is a copy, so it does not change after
  // the lock is released.
  std::shared_lock lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

void repoMergeTaskManager::updateProgress(const std::string& task_id, int64_t processed,
                                          int64_t total, const std::string& current_path,
                                          const std::string& current_step) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(task_id);
  // Progress for an unknown id or a task that is no longer running is dropped, so a late callback
  // cannot overwrite the final status or percent.
  if (it == tasks_.end() || it->second.Status != kMergeTaskRunning) return;
  RepoMergeTaskSnapshot& task = it->second;
  // A negative count, an empty step or a blank path means "unchanged", so the flow can report only
  // what it knows. Only the last path element is kept, e.g. "/data/a/b.iso" shows as "b.iso".
  if (processed >= 0) task.Processed = processed;
  if (total >= 0) task.Total = total;
  if (!current_step.empty()) task.CurrentStep = current_step;
  if (!repository::trimSpace(current_path).empty()) task.CurrentFile = base::Base(current_path);
  task.ProgressPercent = calculateRepoMergeProgressPercent(task.Processed, task.Total, task.Status);
  task.UpdatedAt = base::Time::Now();
}

void repoMergeTaskManager::setFlowResult(const std::string& task_id,
                                         const RepoMergeFlowResult& flow) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(task_id);
  // Unlike updateProgress, flow and cleanup results are stored whatever the task's status is.
  if (it == tasks_.end()) return;
  it->second.Flow = flow;
  it->second.UpdatedAt = base::Time::Now();
}

void repoMergeTaskManager::setCleanupResult(const std::string& task_id,
                                            const RepoMergeCleanupResult& cleanup) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  it->second.Cleanup = cleanup;
  it->second.UpdatedAt = base::Time::Now();
}

// The caller must hold mu_ exclusively. Repositories are released only on the transition out of
// running, so finishing a task a second time cannot erase ids that a newer task has since claimed.
void repoMergeTaskManager::finishLocked(RepoMergeTaskSnapshot& task, const char* status) {
  if (task.Status == kMergeTaskRunning) {
    busy_repos_.erase(task.SourceRepoID);
    busy_repos_.erase(task.TargetRepoID);
  }
  const base::Time now = base::Time::Now();
  task.Status = status;
  task.FinishedAt = now;
  task.UpdatedAt = now;
  // Recomputed after the status change so a completed task with no total reads 100.
  task.ProgressPercent = calculateRepoMergeProgressPercent(task.Processed, task.Total, task.Status);
}

void repoMergeTaskManager::markFailed(const std::string& task_id, const std::string& error_text) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  it->second.Error = repository::trimSpace(error_text);
  it->second.Message = "merge task failed";
  finishLocked(it->second, kMergeTaskFailed);
}

void repoMergeTaskManager::markCompleted(const std::string& task_id,
                                         const RepoMergeCleanupResult& cleanup) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  // A cleanup message that is blank after trimming is replaced by the default text; otherwise the
  // message is stored as given.
  it->second.Message =
      repository::trimSpace(cleanup.Message).empty() ? "merge task completed" : cleanup.Message;
  finishLocked(it->second, kMergeTaskCompleted);
}

// Runs on the worker thread in a fixed order: flow, record flow result, cleanup, record cleanup
// result, mark completed. A failing step marks the task failed and returns, so cleanup runs only
// after a successful flow, and a task whose cleanup failed keeps its recorded flow result.
void runRepoMergeTask(repoMergeTaskManager& tasks, const std::string& task_id,
                      const models::Repository& source_repo,
                      const models::Repository& target_repo) {
  RepoMergeFlowResult flow;
  const base::Status flowed = ExecuteRepoMergeFlowWithProgress(
      source_repo, target_repo,
      [&](const RepoMergeProgress& p) {
        tasks.updateProgress(task_id, p.Processed, p.Total, p.CurrentPath, p.CurrentStep);
      },
      &flow);
  if (!flowed.ok()) {
    tasks.markFailed(task_id, "execute merge flow failed: " + flowed.message());
    return;
  }
  tasks.setFlowResult(task_id, flow);

  RepoMergeCleanupResult cleanup;
  // Cleanup is given only the source repository.
  if (base::Status cleaned = ExecuteRepoMergeCleanup(source_repo, &cleanup); !cleaned.ok()) {
    tasks.markFailed(task_id, "execute cleanup failed: " + cleaned.message());
    return;
  }
  tasks.setCleanupResult(task_id, cleanup);
  tasks.markCompleted(task_id, cleanup);
}

void RequestRepoMergeTransfer(web::Context& ctx) {
  base::Log(base::StrFormat("RequestRepoMergeTransfer: start method=%s path=%s remote=%s",
                            ctx.Method().c_str(), ctx.Path().c_str(), ctx.ClientIP().c_str()));
  repoMergeTransferRequest req;
  if (base::Status decoded = json::DecodeBody(ctx.Body(), &req); !decoded.ok()) {
    base::Log("RequestRepoMergeTransfer: invalid request body error=" + decoded.message());
    return ctx.JSONError(400, "invalid request");
  }
  // An id of 0 counts as absent.
  if (req.SourceRepoID == 0 || req.TargetRepoID == 0) {
    return ctx.JSONError(400, "source_repo_id and target_repo_id are required");
  }
  if (req.SourceRepoID == req.TargetRepoID) {
    return ctx.JSONError(400, "source_repo_id and target_repo_id must be different");
  }
  // The source is looked up first, so when both ids are unknown the answer names the source.
  std::optional<models::Repository> source = loadMergeSideOrAnswer(ctx, req.SourceRepoID, "source");
  if (!source) return;
  std::optional<models::Repository> target = loadMergeSideOrAnswer(ctx, req.TargetRepoID, "target");
  if (!target) return;

  // The busy check uses the ids of the loaded rows.
  std::optional<RepoMergeTaskSnapshot> task = repoMergeTasks.createTask(source->ID, target->ID);
  if (!task) {
    base::Log(base::StrFormat(
        "RequestRepoMergeTransfer: refused, repository busy source=%llu target=%llu",
        static_cast<ull>(source->ID), static_cast<ull>(target->ID)));
    return ctx.JSONError(409, "repository is already part of a running merge transfer");
  }
  // The guard goes with the worker's function, whether that ran or not.
  auto guard = std::make_shared<UnfinishedTaskGuard>(repoMergeTasks, task->TaskID);
  // The lambda copies the task id and both repository rows, so the worker does not refer to
  // request data. Holding a guard copy makes the task fail if the worker ends while the task is
  // still running, or if the lambda is destroyed without being run.
  base::Tracker::Global().Start("RepoMergeTask", [guard, task_id = task->TaskID,
                                                  source_repo = *source, target_repo = *target] {
    runRepoMergeTask(repoMergeTasks, task_id, source_repo, target_repo);
  });
  base::Log(base::StrFormat(
      "RequestRepoMergeTransfer: task started task_id=%s source=%llu "
      "target=%llu",
      task->TaskID.c_str(), static_cast<ull>(source->ID), static_cast<ull>(target->ID)));
  // 202 with the snapshot from createTask: status running and progress 0, because total is still
  // 0. The worker may already have moved on by the time this is sent.
  ctx.JSON(202, json::Map({{"message", "merge transfer task started"},
                           {"task_id", task->TaskID},
                           {"status", task->Status},
                           {"source_repo_id", task->SourceRepoID},
                           {"target_repo_id", task->TargetRepoID},
                           {"progress", task->ProgressPercent}}));
}

void GetRepoMergeTask(web::Context& ctx) {
  // The id is trimmed, so surrounding blanks still find the task; a blank id answers 400 rather
  // than 404.
  const std::string task_id = repository::trimSpace(ctx.Param("taskId"));
  if (task_id.empty()) return ctx.JSONError(400, "missing taskId");
  std::optional<RepoMergeTaskSnapshot> task = repoMergeTasks.getTask(task_id);
  if (!task) return ctx.JSONError(404, "merge task not found");
  ctx.JSON(200, ToJson(*task));
}

}  // namespace handlers
