#include "transfer/merge_flow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "database/main_db.h"
#include "models/repoiso.h"
#include "orm/tx.h"
#include "repository/file_errors.h"
#include "repository/make_dirs.h"
#include "repository/operation_intent.h"
#include "repository/record_file.h"
#include "repository/repo_db_cache.h"
#include "repository/repo_runtime_db.h"
#include "repository/repoiso_file_ops.h"
#include "repository/safe_file.h"

namespace transfer {
namespace {

using ull = unsigned long long;

// How one record ended.
struct RecordOutcome {
  enum Kind {
    kMerged,
    kSkippedRecordExists,
    kSkippedTargetFileExists,
    kSkippedSourceMissing,
    kFailed
  };
  Kind kind;
  const char* step;     // the step name reported with the outcome
  std::string failure;  // the failure text, for kFailed
};

RecordOutcome skipped(RecordOutcome::Kind kind, const char* step) { return {kind, step, {}}; }
RecordOutcome failed(const char* step, std::string text) {
  return {RecordOutcome::kFailed, step, std::move(text)};
}

// The failure text "<what> id=<id> path=<%q path> error=<cause>" with the
// id key the step names it by ("id" or "source_id").
std::string recordFailure(const char* what, const char* id_key, uint64_t id, const std::string& rel,
                          const base::Status& cause) {
  return base::StrFormat("%s %s=%llu path=%s error=%s", what, id_key, static_cast<ull>(id),
                         base::Quote(rel).c_str(), cause.message().c_str());
}

// Whether anything (a dangling link included) holds the name `path`.
bool nameTaken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Everything the per-record pass works with.
class MergePass {
 public:
  MergePass(uint64_t source_repo_id, uint64_t target_repo_id, repository::RepoDatabase source,
            repository::RepoDatabase target, std::string source_storage, std::string target_storage,
            std::unordered_set<std::string> target_paths)
      : source_repo_id_(source_repo_id),
        target_repo_id_(target_repo_id),
        source_(std::move(source)),
        target_(std::move(target)),
        source_storage_(std::move(source_storage)),
        target_storage_(std::move(target_storage)),
        target_paths_(std::move(target_paths)) {}

  // Decides and carries out one record; `rel` is its trimmed path, used in
  // the texts, while its stored path names the files and the new record.
  // `moving` is called right before the file moves.
  RecordOutcome Merge(const models::RepoISO& row, const std::string& rel,
                      const std::function<void()>& moving);

 private:
  // The file checks of a record: the source a regular
  // file inside its storage, the target name free and inside its storage.
  std::optional<RecordOutcome> CheckFiles(const models::RepoISO& row, const std::string& rel,
                                          const std::string& source_file,
                                          const std::string& target_file);
  // Inserts and commits the copy of `row` in the target; gives its new id.
  std::optional<RecordOutcome> CommitTargetRecord(const models::RepoISO& row,
                                                  const std::string& rel, uint64_t* target_id);
  // After a failed move: the target record goes unless it names the only
  // place the file is at now; a complete copy the move made beside the intact
  // source is removed first.
  void UndoFailedMove(uint64_t target_id, const base::Status& move_error,
                      const std::string& source_file, const std::string& target_file);
  // After the file moved but the record could not be finished: the file goes
  // back to the source path and only then does the target record go; when
  // the file cannot go back, the target record keeps naming it.
  void MoveBack(uint64_t target_id, const std::string& source_file, const std::string& target_file);

  uint64_t source_repo_id_;
  uint64_t target_repo_id_;
  // The journal row of the record merged last: the next record's replaces it,
  // the pass's end settles it.
  repository::PendingIntent journal_;
  repository::RepoDatabase source_;
  repository::RepoDatabase target_;
  std::string source_storage_;
  std::string target_storage_;
  std::unordered_set<std::string> target_paths_;  // target catalogue paths, as stored
};

std::optional<RecordOutcome> MergePass::CheckFiles(const models::RepoISO& row,
                                                   const std::string& rel,
                                                   const std::string& source_file,
                                                   const std::string& target_file) {
  base::StatusOr<repository::RecordFileState> source_state =
      repository::examineRecordFile(source_storage_, source_file);
  if (!source_state.ok()) {
    return failed("failed-stat-source",
                  recordFailure("stat source failed", "id", row.ID, rel, source_state.status()));
  }
  if (source_state->kind == repository::RecordFileState::kAbsent) {
    return skipped(RecordOutcome::kSkippedSourceMissing, "skipped-source-missing");
  }
  if (source_state->kind == repository::RecordFileState::kNotFile) {
    return skipped(RecordOutcome::kSkippedSourceMissing, "skipped-source-is-dir");
  }

  struct stat st;
  if (::stat(target_file.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode)
               ? skipped(RecordOutcome::kSkippedTargetFileExists, "skipped-target-dir-exists")
               : skipped(RecordOutcome::kSkippedTargetFileExists, "skipped-target-file-exists");
  }
  if (const int err = errno; err != ENOENT) {
    return failed("failed-stat-target",
                  recordFailure("stat target failed", "id", row.ID, rel,
                                repository::pathError("stat", target_file, err)));
  }
  // A dangling link holds the name too: the move would never replace it.
  if (nameTaken(target_file)) {
    return skipped(RecordOutcome::kSkippedTargetFileExists, "skipped-target-file-exists");
  }
  // The folders on the way may be links out of the target's storage.
  base::StatusOr<std::string> place =
      repository::checkTargetWithinRoot(target_storage_, target_file);
  if (!place.ok()) {
    if (repository::isOutOfRoot(place.status())) {
      return failed("failed-resolve-target",
                    recordFailure("resolve target path failed", "id", row.ID, rel, place.status()));
    }
    return failed("failed-stat-target",
                  recordFailure("stat target failed", "id", row.ID, rel, place.status()));
  }
  return std::nullopt;
}

std::optional<RecordOutcome> MergePass::CommitTargetRecord(const models::RepoISO& row,
                                                           const std::string& rel,
                                                           uint64_t* target_id) {
  base::StatusOr<orm::Tx> tx = target_.db->Begin();
  if (!tx.ok()) {
    return failed("failed-begin-target-tx",
                  base::StrFormat("begin target transaction failed id=%llu error=%s",
                                  static_cast<ull>(row.ID), tx.status().message().c_str()));
  }
  models::RepoISO copy = row;  // every column as stored, the path included
  copy.ID = 0;
  if (base::Status inserted = tx->Insert(copy); !inserted.ok()) {
    (void)tx->Rollback();
    return failed("failed-insert-target-row",
                  recordFailure("insert target row failed", "source_id", row.ID, rel, inserted));
  }
  if (base::Status committed = tx->Commit(); !committed.ok()) {
    return failed("failed-commit-target-tx", recordFailure("commit target transaction failed",
                                                           "source_id", row.ID, rel, committed));
  }
  *target_id = copy.ID;
  return std::nullopt;
}

void MergePass::UndoFailedMove(uint64_t target_id, const base::Status& move_error,
                               const std::string& source_file, const std::string& target_file) {
  const bool at_source = nameTaken(source_file);
  const bool at_target = nameTaken(target_file);
  if (!at_source && at_target && !move_error.Is(base::ErrorKind::kConflict)) {
    return;  // the file did arrive: the target record names it
  }
  // A cross-device move whose last step, removing the source, failed leaves
  // a complete copy at the target beside the intact source: that copy is ours.
  const std::string removal_failed = "remove " + source_file + ":";
  if (at_source && at_target && move_error.message().rfind(removal_failed, 0) == 0 &&
      !repository::removeWithinRoot(target_storage_, target_file).ok()) {
    return;  // both files stay, each named by its record
  }
  (void)target_.db->DeleteByKey<models::RepoISO>(target_id);
}

void MergePass::MoveBack(uint64_t target_id, const std::string& source_file,
                         const std::string& target_file) {
  if (repository::moveRepoISOFileWithFallback(target_storage_, target_file, source_storage_,
                                              source_file)
          .ok()) {
    (void)target_.db->DeleteByKey<models::RepoISO>(target_id);
  }
}

RecordOutcome MergePass::Merge(const models::RepoISO& row, const std::string& rel,
                               const std::function<void()>& moving) {
  if (rel.empty()) {
    return failed("failed-empty-path",
                  base::StrFormat("source row id=%llu has empty path", static_cast<ull>(row.ID)));
  }
  const std::string& stored = row.Path;
  if (target_paths_.count(stored) > 0) {
    return skipped(RecordOutcome::kSkippedRecordExists, "skipped-record-exists");
  }
  base::StatusOr<std::string> source_file = repository::resolveRepoISOAbsPath(source_.root, stored);
  if (!source_file.ok()) {
    return failed("failed-resolve-source", recordFailure("resolve source path failed", "id", row.ID,
                                                         rel, source_file.status()));
  }
  base::StatusOr<std::string> target_file = repository::resolveRepoISOAbsPath(target_.root, stored);
  if (!target_file.ok()) {
    return failed("failed-resolve-target", recordFailure("resolve target path failed", "id", row.ID,
                                                         rel, target_file.status()));
  }
  if (auto stop = CheckFiles(row, rel, *source_file, *target_file)) return *std::move(stop);
  if (auto made = repository::makeDirsWithinRoot(target_storage_, base::Dir(*target_file));
      !made.ok()) {
    return failed("failed-mkdir-target",
                  recordFailure("mkdir target dir failed", "id", row.ID, rel, made.status()));
  }

  // Should the process die from here on, start-up finishes or undoes this record.
  journal_.Replace(
      repository::transferIntent(repository::kIntentMerge, source_repo_id_, target_repo_id_, row));
  uint64_t target_id = 0;
  if (auto stop = CommitTargetRecord(row, rel, &target_id)) return *std::move(stop);

  moving();
  if (base::Status moved = repository::moveRepoISOFileWithFallback(source_storage_, *source_file,
                                                                   target_storage_, *target_file);
      !moved.ok()) {
    UndoFailedMove(target_id, moved, *source_file, *target_file);
    return failed("failed-move-file",
                  recordFailure("move source file failed", "source_id", row.ID, rel, moved));
  }

  // Nothing may stay at the source path that the source record no longer
  // names once it is deleted. Looked at and removed in the source folder
  // opened beneath the source's storage: a folder that is gone, or that a
  // link now leads out of the storage, holds nothing of the source.
  base::StatusOr<repository::OpenedParent> at =
      repository::openParentWithinRoot(source_storage_, *source_file);
  if (!at.ok() && !at.status().IsNotFound() && !repository::isNotDirectory(at.status()) &&
      !repository::isOutOfRoot(at.status())) {
    MoveBack(target_id, *source_file, *target_file);
    return failed(
        "failed-recheck-source-file",
        recordFailure("recheck source file failed", "source_id", row.ID, rel, at.status()));
  }
  struct stat st;
  if (!at.ok()) {
    // Nothing there.
  } else if (::fstatat(at->folder.fd.get(), at->name.c_str(), &st, 0) != 0) {
    if (const int err = errno; err != ENOENT) {
      MoveBack(target_id, *source_file, *target_file);
      return failed("failed-recheck-source-file",
                    recordFailure("recheck source file failed", "source_id", row.ID, rel,
                                  repository::pathError("stat", *source_file, err)));
    }
  } else if (::unlinkat(at->folder.fd.get(), at->name.c_str(), 0) != 0) {
    const int err = errno;
    MoveBack(target_id, *source_file, *target_file);
    return failed("failed-delete-source-file",
                  recordFailure("delete source file failed", "source_id", row.ID, rel,
                                repository::pathError("remove", *source_file, err)));
  }

  if (auto deleted = source_.db->DeleteByKey<models::RepoISO>(row.ID); !deleted.ok()) {
    MoveBack(target_id, *source_file, *target_file);
    return failed("failed-delete-source-row", recordFailure("delete source row failed", "source_id",
                                                            row.ID, rel, deleted.status()));
  }
  target_paths_.insert(stored);
  return {RecordOutcome::kMerged, "merged", {}};
}

// Adds one outcome to the result's counters and texts.
void countOutcome(const RecordOutcome& outcome, RepoMergeFlowResult* result) {
  ++result->Processed;
  switch (outcome.kind) {
    case RecordOutcome::kMerged:
      ++result->Merged;
      break;
    case RecordOutcome::kSkippedRecordExists:
      ++result->SkippedRecordExists;
      break;
    case RecordOutcome::kSkippedTargetFileExists:
      ++result->SkippedTargetFileExists;
      break;
    case RecordOutcome::kSkippedSourceMissing:
      ++result->SkippedSourceMissing;
      break;
    case RecordOutcome::kFailed:
      ++result->Failed;
      if (static_cast<int>(result->Failures.size()) < maxMergeFailureMessages) {
        result->Failures.push_back(outcome.failure);
      }
      break;
  }
}

}  // namespace

json::Value ToJson(const RepoMergeFlowResult& r) {
  json::Value v = json::Value::object();
  v["source_repo_id"] = r.SourceRepoID;
  v["target_repo_id"] = r.TargetRepoID;
  v["source_root_path"] = r.SourceRootPath;
  v["target_root_path"] = r.TargetRootPath;
  v["source_total"] = r.SourceTotal;
  v["processed"] = r.Processed;
  v["merged"] = r.Merged;
  v["skipped_record_exists"] = r.SkippedRecordExists;
  v["skipped_target_file_exists"] = r.SkippedTargetFileExists;
  v["skipped_source_missing"] = r.SkippedSourceMissing;
  v["failed"] = r.Failed;
  v["source_remaining"] = r.SourceRemaining;
  if (!r.Failures.empty()) v["failures"] = r.Failures;
  return v;
}

json::Value ToJson(const RepoMergeCleanupResult& r) {
  json::Value v = json::Value::object();
  v["source_repo_id"] = r.SourceRepoID;
  v["source_repo_basic"] = r.SourceRepoBasic;
  v["source_remaining"] = r.SourceRemaining;
  v["source_repo_protected"] = r.SourceRepoProtected;
  v["source_repo_deleted"] = r.SourceRepoDeleted;
  v["source_db_file_deleted"] = r.SourceDBFileDeleted;
  v["source_root_removed"] = r.SourceRootRemoved;
  v["message"] = r.Message;
  return v;
}

base::Status ExecuteRepoMergeFlowWithProgress(const models::Repository& source_repo,
                                              const models::Repository& target_repo,
                                              const RepoMergeProgressCallback& progress_cb,
                                              RepoMergeFlowResult* result) {
  *result = RepoMergeFlowResult{};
  result->SourceRepoID = source_repo.ID;
  result->TargetRepoID = target_repo.ID;
  auto report = [&](int64_t processed, int64_t total, const std::string& path, const char* step) {
    if (progress_cb) progress_cb(RepoMergeProgress{processed, total, path, step});
  };

  base::StatusOr<repository::RepoDatabase> source = repository::openRepoScopedDB(source_repo);
  if (!source.ok()) return source.status().Wrap("open source repo db failed");
  base::StatusOr<repository::RepoDatabase> target = repository::openRepoScopedDB(target_repo);
  if (!target.ok()) return target.status().Wrap("open target repo db failed");
  result->SourceRootPath = source->root;
  result->TargetRootPath = target->root;
  // Valid once the roots resolved: the same device names were checked there.
  base::StatusOr<std::string> source_storage = repository::storageRootOf(source_repo);
  if (!source_storage.ok()) return source_storage.status().Wrap("open source repo db failed");
  base::StatusOr<std::string> target_storage = repository::storageRootOf(target_repo);
  if (!target_storage.ok()) return target_storage.status().Wrap("open target repo db failed");

  base::StatusOr<std::vector<models::RepoISO>> rows =
      source->db->Find<models::RepoISO>("", {}, "id ASC");
  if (!rows.ok()) return rows.status().Wrap("query source repoisos failed");
  const int64_t total = static_cast<int64_t>(rows->size());
  result->SourceTotal = total;
  report(0, total, "", "start");

  base::StatusOr<std::vector<models::RepoISO>> target_rows = target->db->Find<models::RepoISO>();
  if (!target_rows.ok()) return target_rows.status().Wrap("query target repoisos failed");
  std::unordered_set<std::string> target_paths;
  for (const models::RepoISO& row : *target_rows) target_paths.insert(row.Path);

  orm::DB& source_db = *source->db;
  MergePass pass(source_repo.ID, target_repo.ID, *std::move(source), *std::move(target),
                 *std::move(source_storage), *std::move(target_storage), std::move(target_paths));
  for (const models::RepoISO& row : *rows) {
    const std::string rel = base::TrimUnicodeSpace(row.Path);
    report(result->Processed, total, rel, "checking");
    const RecordOutcome outcome =
        pass.Merge(row, rel, [&] { report(result->Processed, total, rel, "moving-file"); });
    countOutcome(outcome, result);
    report(result->Processed, total, rel, outcome.step);
  }

  base::StatusOr<int64_t> remaining = source_db.Count<models::RepoISO>();
  if (!remaining.ok()) return remaining.status().Wrap("count source remaining rows failed");
  result->SourceRemaining = *remaining;
  report(result->Processed, result->SourceTotal, "", "done");
  return base::Status::Ok();
}

base::StatusOr<bool> isDirectoryEmpty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return true;
    return repository::pathError("open", path, errno);
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return repository::pathError("readdirent", path, err);
      return true;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ::closedir(dir);
    return false;
  }
}

base::Status ExecuteRepoMergeCleanup(const models::Repository& source_repo,
                                     RepoMergeCleanupResult* result) {
  *result = RepoMergeCleanupResult{};
  result->SourceRepoID = source_repo.ID;
  result->SourceRepoBasic = source_repo.Basic;

  base::StatusOr<repository::RepoDatabase> scoped = repository::openRepoScopedDB(source_repo);
  if (!scoped.ok()) return scoped.status();
  base::StatusOr<int64_t> remaining = scoped->db->Count<models::RepoISO>();
  // The handle is not needed any more, and its file may be removed below:
  // nothing keeps it open past its other users.
  repository::forgetCachedRepoDB(scoped->db_path);
  scoped->db.reset();
  if (!remaining.ok()) return remaining.status();
  result->SourceRemaining = *remaining;
  if (*remaining > 0) {
    result->Message = "source repo retained because some records remain";
    return base::Status::Ok();
  }
  if (source_repo.Basic) {
    result->SourceRepoProtected = true;
    result->Message = "source repo retained because it is a basic repository";
    return base::Status::Ok();
  }

  ASSIGN_OR_RETURN(std::shared_ptr<orm::DB> main_db, database::MainDB());
  if (auto deleted = main_db->DeleteByKey<models::Repository>(source_repo.ID); !deleted.ok()) {
    return deleted.status();
  }
  result->SourceRepoDeleted = true;

  // Both removals act in folders opened beneath the storage root (the
  // repository root where that cannot be named), so that a folder swapped
  // for a link cannot lead them elsewhere.
  base::StatusOr<std::string> storage = repository::storageRootOf(source_repo);
  const std::string& within = storage.ok() ? *storage : scoped->root;
  if (base::Status removed = repository::removeWithinRoot(within, scoped->db_path); removed.ok()) {
    result->SourceDBFileDeleted = true;
  } else if (!removed.IsNotFound()) {
    return removed;
  }

  ASSIGN_OR_RETURN(bool empty, isDirectoryEmpty(scoped->root));
  // A repository over the whole home root or a whole device keeps that
  // directory: it belongs to the platform, not to the repository.
  const bool platform_dir = !storage.ok() || repository::sameRepoISOPath(*storage, scoped->root);
  if (empty && !platform_dir) {
    base::StatusOr<repository::OpenedParent> at =
        repository::openParentWithinRoot(*storage, scoped->root);
    if (!at.ok()) {
      if (!at.status().IsNotFound()) return at.status();
    } else if (::unlinkat(at->folder.fd.get(), at->name.c_str(), AT_REMOVEDIR) == 0) {
      result->SourceRootRemoved = true;
    } else if (const int err = errno; err != ENOENT) {
      return repository::pathError("remove", scoped->root, err);
    }
  }
  result->Message = "source repo deleted after merge";
  return base::Status::Ok();
}

}  // namespace transfer
