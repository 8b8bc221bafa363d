// The merge-transfer endpoints: the request that starts a merge task and the
// task that clients poll. The tasks and their worker are transfer/merge_tasks.h.
#pragma once

#include <cstdint>
#include <tuple>

#include "handlers/services.h"
#include "json/decode.h"
#include "web/context.h"

namespace handlers {

// The body of POST /repos/merge-transfer.
struct repoMergeTransferRequest {
  uint64_t SourceRepoID = 0;
  uint64_t TargetRepoID = 0;
  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member("source_repo_id", &repoMergeTransferRequest::SourceRepoID),
                           json::Member("target_repo_id", &repoMergeTransferRequest::TargetRepoID));
  }
};

// POST /repos/merge-transfer {"source_repo_id": n, "target_repo_id": m} (and
// the "/api" twin). Answers 400 "invalid request"; 400 "source_repo_id and
// target_repo_id are required"; 400 "source_repo_id and target_repo_id must
// be different"; 404 "source repo not found" / 500 "query source repo
// failed: "; 404 "target repo not found" / 500 "query target repo failed: ";
// 409 "repository is already part of a running merge transfer"; else starts
// the task's worker and answers 202 {"message": "merge transfer task
// started", "progress", "source_repo_id", "status", "target_repo_id",
// "task_id"}.
void RequestRepoMergeTransfer(web::Context& ctx, const Services& services);

// GET /repos/merge-transfer/tasks/:taskId (and the "/api" twin): 400
// "missing taskId", 404 "merge task not found", else 200 with the snapshot.
// Writes no log lines.
void GetRepoMergeTask(web::Context& ctx, const Services& services);

}  // namespace handlers
