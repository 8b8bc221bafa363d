/*
 * Starts and polls merge transfers between two repositories. RequestRepoMergeTransfer decodes and
 * checks the body, then loads both repositories. It reserves the pair in the merge task store with
 * createTask, and only then hands the new task's id and both repositories to startRepoMergeTask.
 * It answers with the snapshot taken at creation. GetRepoMergeTask reads a snapshot back by id.
 * The reservation must come before the worker starts, because createTask giving nothing is what
 * refuses a repository already in a running merge.
 */
#include "handlers/merge_transfer.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "models/repository.h"
#include "transfer/merge_tasks.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
// The answer texts are gathered here so each reply and its test share one wording. The not-found
// and query-failed pairs are handed to repositoryOrAnswer, one pair for each side.
constexpr char kInvalidRequest[] = "invalid request";
constexpr char kIDsRequired[] = "source_repo_id and target_repo_id are required";
constexpr char kSameRepo[] = "source_repo_id and target_repo_id must be different";
constexpr char kSourceNotFound[] = "source repo not found";
constexpr char kQuerySourceFailed[] = "query source repo failed: ";
constexpr char kTargetNotFound[] = "target repo not found";
constexpr char kQueryTargetFailed[] = "query target repo failed: ";
constexpr char kInMerge[] = "repository is already part of a running merge transfer";
constexpr char kStarted[] = "merge transfer task started";
constexpr char kMissingTaskID[] = "missing taskId";
constexpr char kTaskNotFound[] = "merge task not found";
}  // namespace answers

using ull = unsigned long long;

}  // namespace

void RequestRepoMergeTransfer(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, "RequestRepoMergeTransfer");
  repoMergeTransferRequest req;
  // Any decode failure is logged with its cause and answered 400. The tests show that non-object
  // bodies and negative, fractional or string ids all end here.
  if (base::Status decoded = json::DecodeBody(ctx.Body(), &req); !decoded.ok()) {
    base::Log("RequestRepoMergeTransfer: invalid request body error=" + decoded.message());
    return ctx.JSONError(400, answers::kInvalidRequest);
  }
  // A missing member keeps its default of 0, so absence and an explicit 0 both land here. Because
  // this check comes first, {0, 0} gets "required" rather than "must be different".
  if (req.SourceRepoID == 0 || req.TargetRepoID == 0) {
    return ctx.JSONError(400, answers::kIDsRequired);
  }
  if (req.SourceRepoID == req.TargetRepoID) {
    return ctx.JSONError(400, answers::kSameRepo);
  }
  // repositoryOrAnswer has already written the 404 or 500 when it gives nothing, so the handler
  // only returns.
  std::optional<models::Repository> source = repositoryOrAnswer(
      ctx, services, req.SourceRepoID, {answers::kSourceNotFound, answers::kQuerySourceFailed});
  if (!source) return;
  std::optional<models::Repository> target = repositoryOrAnswer(
      ctx, services, req.TargetRepoID, {answers::kTargetNotFound, answers::kQueryTargetFailed});
  if (!target) return;

  std::optional<transfer::RepoMergeTaskSnapshot> task =
      services.merge_tasks->createTask(source->ID, target->ID);
  // Nothing has been started yet, so a refusal leaves no worker behind.
  if (!task) {
    base::Log(base::StrFormat(
        "RequestRepoMergeTransfer: refused, repository busy source=%llu target=%llu",
        static_cast<ull>(source->ID), static_cast<ull>(target->ID)));
    return ctx.JSONError(409, answers::kInMerge);
  }
  // The worker runs on its own, and the reply below uses the snapshot from createTask. Its status
  // therefore reads "running" with progress 0, whatever the worker has done by then.
  transfer::startRepoMergeTask(*services.registry, services.journal, services.merge_tasks,
                               task->TaskID, *source, *target);
  base::Log(base::StrFormat(
      "RequestRepoMergeTransfer: task started task_id=%s source=%llu "
      "target=%llu",
      task->TaskID.c_str(), static_cast<ull>(source->ID), static_cast<ull>(target->ID)));
  ctx.JSON(202, json::Map({{"message", answers::kStarted},
                           {"task_id", task->TaskID},
                           {"status", task->Status},
                           {"source_repo_id", task->SourceRepoID},
                           {"target_repo_id", task->TargetRepoID},
                           {"progress", task->ProgressPercent}}));
}

void GetRepoMergeTask(web::Context& ctx, const Services& services) {
  // Trimming first means an id made only of spaces or tabs answers 400 instead of searching the
  // store for it.
  const std::string task_id = base::TrimUnicodeSpace(ctx.Param("taskId"));
  if (task_id.empty()) return ctx.JSONError(400, answers::kMissingTaskID);
  std::optional<transfer::RepoMergeTaskSnapshot> task = services.merge_tasks->getTask(task_id);
  if (!task) return ctx.JSONError(404, answers::kTaskNotFound);
  ctx.JSON(200, transfer::ToJson(*task));
}

}  // namespace handlers
