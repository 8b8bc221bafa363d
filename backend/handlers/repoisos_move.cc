#include "handlers/repoisos_move.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/strings.h"
#include "fs/safe_file.h"
#include "handlers/file_fault_answer.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "normalization/pipeline.h"
#include "records/operation_intent.h"
#include "records/transfer.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/storage_root.h"

namespace handlers {
namespace {

// One end of the move: the registry row, its open database and metadata row.
struct MoveSide {
  models::Repository repo;
  repository::RepoDatabase scoped;
  models::RepoInfo info;
};

// The texts one side answers its failures with.
struct SideTexts {
  const char* prepare;    // "prepare source repo db failed: "
  const char* load_info;  // "load source repo info failed: "
};

// Opens the side's database and ensures its metadata row; answers and gives
// false on failure.
bool openSide(web::Context& ctx, MoveSide* side, const SideTexts& texts) {
  base::StatusOr<repository::RepoDatabase> scoped = repository::openRepoScopedDB(side->repo);
  if (!scoped.ok()) {
    ctx.JSONError(400, texts.prepare + scoped.status().message());
    return false;
  }
  side->scoped = std::move(scoped).value();
  base::StatusOr<models::RepoInfo> info =
      repository::EnsureRepoInfoFromRepository(*side->scoped.db, side->repo);
  if (!info.ok()) {
    ctx.JSONError(500, texts.load_info + info.status().message());
    return false;
  }
  side->info = std::move(info).value();
  return true;
}

// Answers a transfer that stopped with the route's texts.
void answerStopped(web::Context& ctx, const records::TransferFailure& f) {
  using records::TransferStep;
  const std::string& cause = f.cause.message();
  if (answerPathFault(ctx, f.cause)) return;
  switch (f.step) {
    case TransferStep::kResolveSource:
      return ctx.JSONError(400, "resolve source path failed: " + cause);
    case TransferStep::kResolveTarget:
    case TransferStep::kTargetOutOfRoot:
      return ctx.JSONError(400, "resolve target path failed: " + cause);
    case TransferStep::kStatSource:
      return ctx.JSONError(500, "stat source iso file failed: " + cause);
    case TransferStep::kSourceMissing:
      return ctx.JSONError(404, "source iso file not found");
    case TransferStep::kSourceNotFile:
      if (fs::isNotRegularFile(f.cause)) return ctx.JSONError(400, kSourceNotRegularText);
      return ctx.JSONError(400, "source path is a directory");
    case TransferStep::kQueryTargetRecord:
      return ctx.JSONError(500, "query target repo record failed: " + cause);
    case TransferStep::kTargetRecordExists:
      return ctx.JSON(409, json::Map({{"error", "target repo record already exists for same path"},
                                      {"target_repo_iso_id", f.existing_id}}));
    case TransferStep::kTargetDirExists:
      return ctx.JSONError(409, "target repo directory occupies same file path");
    case TransferStep::kTargetFileExists:
      return ctx.JSONError(409, "target repo file already exists for same path");
    case TransferStep::kStatTarget:
      return ctx.JSONError(500, "stat target path failed: " + cause);
    case TransferStep::kPrepareFolder:
      return ctx.JSONError(500, "prepare target folder failed: " + cause);
    case TransferStep::kBeginTx:
      return ctx.JSONError(500, "begin target transaction failed: " + cause);
    case TransferStep::kInsert:
      return ctx.JSONError(500, "insert target record failed: " + cause);
    case TransferStep::kCommit:
      return ctx.JSONError(500, "commit target transaction failed: " + cause);
    case TransferStep::kMoveFile:
    case TransferStep::kRecheckSource:
    case TransferStep::kDeleteSourceFile:
      // Another operation moved the source away, or put a file at the
      // target, first: the move was undone.
      if (f.cause.IsNotFound()) return ctx.JSONError(404, "source iso file not found");
      if (f.cause.Is(base::ErrorKind::kConflict)) {
        return ctx.JSONError(409, "target repo file already exists for same path");
      }
      return ctx.JSONError(500, "move iso file failed: " + cause);
    case TransferStep::kDeleteSourceRow:
      return ctx.JSONError(500, "delete source record failed: " + cause);
  }
}

}  // namespace

void MoveSingleRepoISO(web::Context& ctx) {
  const std::string repo_text = base::TrimUnicodeSpace(ctx.Param("id"));
  const std::string iso_text = base::TrimUnicodeSpace(ctx.Param("isoId"));
  if (repo_text.empty() || iso_text.empty()) return ctx.JSONError(400, "missing id or isoId");
  moveSingleRepoISORequest req;
  if (!json::DecodeBody(ctx.Body(), &req).ok()) return ctx.JSONError(400, "invalid request");
  if (req.TargetRepoID == 0) return ctx.JSONError(400, "target_repo_id required");

  MoveSide source;
  std::optional<models::Repository> source_repo =
      repositoryOrAnswer(ctx, repo_text, {"source repo not found", "query source repo failed: "});
  if (!source_repo) return;
  source.repo = std::move(*source_repo);
  if (source.repo.ID == req.TargetRepoID) {
    return ctx.JSONError(400, "target repo must be different from source repo");
  }
  if (!openSide(ctx, &source,
                {"prepare source repo db failed: ", "load source repo info failed: "})) {
    return;
  }
  if (!source.info.SingleMove) {
    return ctx.JSONError(403, "single move is disabled for this repository");
  }
  std::optional<models::RepoISO> source_record =
      recordOrAnswer(ctx, *source.scoped.db, iso_text,
                     {"source repo iso record not found", "query source repo iso failed: "});
  if (!source_record) return;

  MoveSide target;
  std::optional<models::Repository> target_repo = repositoryOrAnswer(
      ctx, req.TargetRepoID, {"target repo not found", "query target repo failed: "});
  if (!target_repo) return;
  target.repo = std::move(*target_repo);
  if (!openSide(ctx, &target,
                {"prepare target repo db failed: ", "load target repo info failed: "})) {
    return;
  }

  // One path for everything: the source file, the target file, the conflict
  // check and the stored path of the new record. It is the stored path as it
  // is: a trimmed copy could name another record's file.
  const std::string rel = source_record->Path;
  if (base::TrimUnicodeSpace(rel).empty()) {
    return ctx.JSONError(400, "source repo iso path is empty");
  }
  // Should the process die once the target record is committed, start-up
  // finishes or undoes the move.
  records::PendingIntent intent;
  const records::Transfer moved = records::TransferRecord(
      *source_record, {source.repo.ID, &source.scoped, repository::storageRootOf(source.repo)},
      {target.repo.ID, &target.scoped, repository::storageRootOf(target.repo)},
      {.intent_kind = records::kIntentMove, .journal = &intent, .moving = {}});
  if (moved.failure) return answerStopped(ctx, *moved.failure);
  intent.Settle();

  const bool normalize = target.info.AutoNormalize;
  if (normalize) {
    normalization::StartAsyncPostIndexNormalization(target.repo.ID, target.scoped.db,
                                                    target.scoped.root, {moved.record});
  }
  ctx.JSON(200, json::Map({{"message", "single repo iso moved"},
                           {"source_repo_id", source.repo.ID},
                           {"target_repo_id", target.repo.ID},
                           {"source_repo_iso_id", source_record->ID},
                           {"target_repo_iso_id", moved.record.ID},
                           {"path", rel},
                           {"target_auto_normalize", normalize},
                           {"target_normalize_async", normalize},
                           {"target_repo_iso", json::ToJson(moved.record)},
                           {"single_move_source_enable", source.info.SingleMove}}));
}

}  // namespace handlers
