#include "handlers/merge_transfer.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "database/main_db.h"
#include "json/json.h"
#include "models/repository.h"
#include "repository/trim_space.h"
#include "transfer/merge_tasks.h"

namespace handlers {
namespace {

using ull = unsigned long long;

// The registry row by id for the request endpoint; answers and gives nullopt
// on failure with "<side> repo not found" / "query <side> repo failed: ".
std::optional<models::Repository> loadMergeSideOrAnswer(web::Context& ctx, uint64_t id,
                                                        const std::string& side) {
  const std::shared_ptr<orm::DB>& db = database::MainDB();
  base::StatusOr<models::Repository> repo =
      db ? db->FindByKey<models::Repository>(id)
         : base::StatusOr<models::Repository>(base::InternalError("main database not set"));
  if (repo.ok()) return std::move(repo).value();
  if (repo.status().IsNotFound()) {
    ctx.JSONError(404, side + " repo not found");
  } else {
    ctx.JSONError(500, "query " + side + " repo failed: " + repo.status().message());
  }
  return std::nullopt;
}

}  // namespace

void RequestRepoMergeTransfer(web::Context& ctx) {
  base::Log(base::StrFormat("RequestRepoMergeTransfer: start method=%s path=%s remote=%s",
                            ctx.Method().c_str(), ctx.Path().c_str(), ctx.ClientIP().c_str()));
  repoMergeTransferRequest req;
  if (base::Status decoded = json::DecodeBody(ctx.Body(), &req); !decoded.ok()) {
    base::Log("RequestRepoMergeTransfer: invalid request body error=" + decoded.message());
    return ctx.JSONError(400, "invalid request");
  }
  if (req.SourceRepoID == 0 || req.TargetRepoID == 0) {
    return ctx.JSONError(400, "source_repo_id and target_repo_id are required");
  }
  if (req.SourceRepoID == req.TargetRepoID) {
    return ctx.JSONError(400, "source_repo_id and target_repo_id must be different");
  }
  std::optional<models::Repository> source = loadMergeSideOrAnswer(ctx, req.SourceRepoID, "source");
  if (!source) return;
  std::optional<models::Repository> target = loadMergeSideOrAnswer(ctx, req.TargetRepoID, "target");
  if (!target) return;

  std::optional<transfer::RepoMergeTaskSnapshot> task =
      transfer::repoMergeTasks.createTask(source->ID, target->ID);
  if (!task) {
    base::Log(base::StrFormat(
        "RequestRepoMergeTransfer: refused, repository busy source=%llu target=%llu",
        static_cast<ull>(source->ID), static_cast<ull>(target->ID)));
    return ctx.JSONError(409, "repository is already part of a running merge transfer");
  }
  transfer::startRepoMergeTask(transfer::repoMergeTasks, task->TaskID, *source, *target);
  base::Log(base::StrFormat(
      "RequestRepoMergeTransfer: task started task_id=%s source=%llu "
      "target=%llu",
      task->TaskID.c_str(), static_cast<ull>(source->ID), static_cast<ull>(target->ID)));
  ctx.JSON(202, json::Map({{"message", "merge transfer task started"},
                           {"task_id", task->TaskID},
                           {"status", task->Status},
                           {"source_repo_id", task->SourceRepoID},
                           {"target_repo_id", task->TargetRepoID},
                           {"progress", task->ProgressPercent}}));
}

void GetRepoMergeTask(web::Context& ctx) {
  const std::string task_id = repository::trimSpace(ctx.Param("taskId"));
  if (task_id.empty()) return ctx.JSONError(400, "missing taskId");
  std::optional<transfer::RepoMergeTaskSnapshot> task = transfer::repoMergeTasks.getTask(task_id);
  if (!task) return ctx.JSONError(404, "merge task not found");
  ctx.JSON(200, transfer::ToJson(*task));
}

}  // namespace handlers
