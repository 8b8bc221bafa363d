#include "handlers/repoisos_move.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/status.h"
#include "base/strings.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "normalization/pipeline.h"
#include "orm/tx.h"
#include "repository/file_errors.h"
#include "repository/make_dirs.h"
#include "repository/operation_intent.h"
#include "repository/record_file.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/repoiso_file_ops.h"
#include "repository/safe_file.h"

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

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The file checks: the source must be a regular file inside its storage root;
// the target path must be free (no record, no file, directory or link) and
// inside its storage root; its folder is created. Answers and gives false on
// failure.
bool checkFilesOrAnswer(web::Context& ctx, const MoveSide& source, const MoveSide& target,
                        const std::string& rel, const std::string& source_file,
                        const std::string& target_file) {
  base::StatusOr<std::string> source_storage = repository::storageRootOf(source.repo);
  if (!source_storage.ok()) {
    ctx.JSONError(500, "stat source iso file failed: " + source_storage.status().message());
    return false;
  }
  base::StatusOr<repository::RecordFileState> file =
      repository::examineRecordFile(*source_storage, source_file);
  if (!file.ok()) {
    ctx.JSONError(500, "stat source iso file failed: " + file.status().message());
    return false;
  }
  if (file->kind == repository::RecordFileState::kAbsent) {
    ctx.JSONError(404, "source iso file not found");
    return false;
  }
  if (file->kind == repository::RecordFileState::kNotFile) {
    ctx.JSONError(400, "source path is a directory");
    return false;
  }

  base::StatusOr<models::RepoISO> existing =
      target.scoped.db->First<models::RepoISO>("path = ?", {rel}, "id ASC");
  if (existing.ok()) {
    ctx.JSON(409, json::Map({{"error", "target repo record already exists for same path"},
                             {"target_repo_iso_id", existing->ID}}));
    return false;
  }
  if (!existing.status().IsNotFound()) {
    ctx.JSONError(500, "query target repo record failed: " + existing.status().message());
    return false;
  }

  struct stat st;
  if (::stat(target_file.c_str(), &st) == 0) {
    ctx.JSONError(409, S_ISDIR(st.st_mode) ? "target repo directory occupies same file path"
                                           : "target repo file already exists for same path");
    return false;
  }
  if (const int err = errno; err != ENOENT) {
    ctx.JSONError(500, "stat target path failed: " +
                           repository::pathError("stat", target_file, err).message());
    return false;
  }
  // A dangling link holds the name as well: the move would never replace it.
  if (pathExists(target_file)) {
    ctx.JSONError(409, "target repo file already exists for same path");
    return false;
  }
  base::StatusOr<std::string> target_storage = repository::storageRootOf(target.repo);
  base::StatusOr<std::string> place =
      target_storage.ok() ? repository::checkTargetWithinRoot(*target_storage, target_file)
                          : base::StatusOr<std::string>(target_storage.status());
  if (!place.ok()) {
    if (repository::isOutOfRoot(place.status())) {
      ctx.JSONError(400, "resolve target path failed: " + place.status().message());
    } else {
      ctx.JSONError(500, "stat target path failed: " + place.status().message());
    }
    return false;
  }

  if (auto made = repository::makeDirsWithinRoot(*target_storage, base::Dir(target_file));
      !made.ok()) {
    ctx.JSONError(500, "prepare target folder failed: " + made.status().message());
    return false;
  }
  return true;
}

// Inserts and commits the new record in the target database. The
// transaction is short: it holds no file work. Answers and gives false on
// failure.
bool commitTargetRecordOrAnswer(web::Context& ctx, orm::DB& target_db, models::RepoISO* record) {
  base::StatusOr<orm::Tx> tx = target_db.Begin();
  if (!tx.ok()) {
    ctx.JSONError(500, "begin target transaction failed: " + tx.status().message());
    return false;
  }
  if (base::Status inserted = tx->Insert(*record); !inserted.ok()) {
    (void)tx->Rollback();
    ctx.JSONError(500, "insert target record failed: " + inserted.message());
    return false;
  }
  if (base::Status committed = tx->Commit(); !committed.ok()) {
    ctx.JSONError(500, "commit target transaction failed: " + committed.message());
    return false;
  }
  return true;
}

// After a failed move of `source_file` to `target_file`: brings the target
// back to holding nothing of this move and removes the target record, unless
// the record then still names the only copy of the file. The source record
// is kept in every case.
void undoFailedMove(orm::DB& target_db, uint64_t target_id, const base::Status& move_error,
                    const std::string& target_storage, const std::string& source_file,
                    const std::string& target_file) {
  // A cross-device move whose final removal of the source failed leaves a
  // complete copy at the target beside the intact source: that copy is ours.
  const std::string removal_failed = "remove " + source_file + ":";
  if (move_error.message().rfind(removal_failed, 0) == 0 && pathExists(source_file)) {
    if (!repository::removeWithinRoot(target_storage, target_file).ok()) {
      return;  // both records, both files
    }
  } else if (!move_error.Is(base::ErrorKind::kConflict) && pathExists(target_file) &&
             !pathExists(source_file)) {
    return;  // the file is at the target after all: its record stays
  }
  (void)target_db.DeleteByKey<models::RepoISO>(target_id);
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
  base::StatusOr<std::string> source_file =
      repository::resolveRepoISOAbsPath(source.scoped.root, rel);
  if (!source_file.ok()) {
    return ctx.JSONError(400, "resolve source path failed: " + source_file.status().message());
  }
  base::StatusOr<std::string> target_file =
      repository::resolveRepoISOAbsPath(target.scoped.root, rel);
  if (!target_file.ok()) {
    return ctx.JSONError(400, "resolve target path failed: " + target_file.status().message());
  }
  if (!checkFilesOrAnswer(ctx, source, target, rel, *source_file, *target_file)) return;

  models::RepoISO moved = *source_record;
  moved.ID = 0;
  moved.Path = rel;
  orm::DB& target_db = *target.scoped.db;
  // Should the process die from here on, start-up finishes or undoes the move.
  repository::PendingIntent intent = repository::recordTransferIntent(
      repository::kIntentMove, source.repo.ID, target.repo.ID, *source_record);
  if (!commitTargetRecordOrAnswer(ctx, target_db, &moved)) return;

  // Both storage roots were resolved by checkFilesOrAnswer already.
  const std::string source_storage = repository::storageRootOf(source.repo).value();
  const std::string target_storage = repository::storageRootOf(target.repo).value();
  if (base::Status st = repository::moveRepoISOFileWithFallback(source_storage, *source_file,
                                                                target_storage, *target_file);
      !st.ok()) {
    undoFailedMove(target_db, moved.ID, st, target_storage, *source_file, *target_file);
    return ctx.JSONError(500, "move iso file failed: " + st.message());
  }
  if (auto deleted = source.scoped.db->DeleteByKey<models::RepoISO>(source_record->ID);
      !deleted.ok()) {
    // The source record still names the source path: the file goes back
    // there, and only then does the target record go.
    if (repository::moveRepoISOFileWithFallback(target_storage, *target_file, source_storage,
                                                *source_file)
            .ok()) {
      (void)target_db.DeleteByKey<models::RepoISO>(moved.ID);
    }
    return ctx.JSONError(500, "delete source record failed: " + deleted.status().message());
  }
  intent.Settle();

  const bool normalize = target.info.AutoNormalize;
  if (normalize) {
    normalization::StartAsyncPostIndexNormalization(target.repo.ID, target.scoped.db,
                                                    target.scoped.root, {moved});
  }
  ctx.JSON(200, json::Map({{"message", "single repo iso moved"},
                           {"source_repo_id", source.repo.ID},
                           {"target_repo_id", target.repo.ID},
                           {"source_repo_iso_id", source_record->ID},
                           {"target_repo_iso_id", moved.ID},
                           {"path", rel},
                           {"target_auto_normalize", normalize},
                           {"target_normalize_async", normalize},
                           {"target_repo_iso", json::ToJson(moved)},
                           {"single_move_source_enable", source.info.SingleMove}}));
}

}  // namespace handlers
