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
#include "fs/file_errors.h"
#include "fs/repoiso_file_ops.h"
#include "fs/safe_file.h"
#include "models/repoiso.h"
#include "records/catalogue_lock.h"
#include "records/operation_intent.h"
#include "records/transfer.h"
#include "repository/repo_runtime_db.h"
#include "repository/repo_state_cache.h"
#include "repository/storage_root.h"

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

// The outcome of a transfer that stopped, with the texts the merge reports.
RecordOutcome outcomeOf(const records::TransferFailure& f, const models::RepoISO& row,
                        const std::string& rel) {
  using records::TransferStep;
  auto by_id = [&](const char* step, const char* what) {
    return failed(step, recordFailure(what, "id", row.ID, rel, f.cause));
  };
  auto by_source_id = [&](const char* step, const char* what) {
    return failed(step, recordFailure(what, "source_id", row.ID, rel, f.cause));
  };
  switch (f.step) {
    case TransferStep::kRepoRetired:
      return by_id("failed-repo-retired", "repository retired");
    case TransferStep::kQuerySourceRecord:
      return by_id("failed-query-source-row", "query source row failed");
    case TransferStep::kSourceRecordGone:
      return skipped(RecordOutcome::kSkippedSourceMissing, "skipped-source-missing");
    case TransferStep::kResolveSource:
      return by_id("failed-resolve-source", "resolve source path failed");
    case TransferStep::kResolveTarget:
    case TransferStep::kTargetOutOfRoot:
      return by_id("failed-resolve-target", "resolve target path failed");
    case TransferStep::kStatSource:
      return by_id("failed-stat-source", "stat source failed");
    case TransferStep::kSourceMissing:
      return skipped(RecordOutcome::kSkippedSourceMissing, "skipped-source-missing");
    case TransferStep::kSourceNotFile:
      return skipped(RecordOutcome::kSkippedSourceMissing, "skipped-source-is-dir");
    case TransferStep::kQueryTargetRecord:
      return by_id("failed-query-target-row", "query target row failed");
    case TransferStep::kTargetRecordExists:
      return skipped(RecordOutcome::kSkippedRecordExists, "skipped-record-exists");
    case TransferStep::kTargetDirExists:
      return skipped(RecordOutcome::kSkippedTargetFileExists, "skipped-target-dir-exists");
    case TransferStep::kTargetFileExists:
      return skipped(RecordOutcome::kSkippedTargetFileExists, "skipped-target-file-exists");
    case TransferStep::kStatTarget:
      return by_id("failed-stat-target", "stat target failed");
    case TransferStep::kPrepareFolder:
      return by_id("failed-mkdir-target", "mkdir target dir failed");
    case TransferStep::kBeginTx:
      return failed("failed-begin-target-tx",
                    base::StrFormat("begin target transaction failed id=%llu error=%s",
                                    static_cast<ull>(row.ID), f.cause.message().c_str()));
    case TransferStep::kInsert:
      return by_source_id("failed-insert-target-row", "insert target row failed");
    case TransferStep::kCommit:
      return by_source_id("failed-commit-target-tx", "commit target transaction failed");
    case TransferStep::kMoveFile:
      return by_source_id("failed-move-file", "move source file failed");
    case TransferStep::kRecheckSource:
      return by_source_id("failed-recheck-source-file", "recheck source file failed");
    case TransferStep::kDeleteSourceFile:
      return by_source_id("failed-delete-source-file", "delete source file failed");
    case TransferStep::kDeleteSourceRow:
      return by_source_id("failed-delete-source-row", "delete source row failed");
  }
  return by_id("failed", "transfer failed");
}

// The number of records a merge journals in one commit: the journal's cost
// per record is a 64th of a commit, and a kill leaves at most this many rows
// for start-up to read.
constexpr size_t kJournalBatch = 64;

// Everything the per-record pass works with.
class MergePass {
 public:
  MergePass(const std::vector<models::RepoISO>& rows, records::TransferEnd source,
            records::TransferEnd target, std::unordered_set<std::string> target_paths,
            const records::IntentJournal* journal, repository::Registry& registry)
      : rows_(rows),
        journal_(journal),
        registry_(registry),
        source_(std::move(source)),
        target_(std::move(target)),
        target_paths_(std::move(target_paths)) {}

  // Decides and carries out the record rows[index]; `rel` is its trimmed
  // path, used in the texts, while its stored path names the files and the
  // new record. `moving` is called right before the file moves.
  RecordOutcome Merge(size_t index, const std::string& rel, const std::function<void()>& moving) {
    const models::RepoISO& row = rows_[index];
    if (rel.empty()) {
      return failed("failed-empty-path",
                    base::StrFormat("source row id=%llu has empty path", static_cast<ull>(row.ID)));
    }
    // The target's catalogue as read at the start, and the paths merged
    // since: a record it holds costs no look at the files.
    if (target_paths_.count(row.Path) > 0) {
      return skipped(RecordOutcome::kSkippedRecordExists, "skipped-record-exists");
    }
    JournalFrom(index);
    const records::Transfer moved = records::TransferRecord(row, source_, target_,
                                                            {.intent_kind = records::kIntentMerge,
                                                             .journal = &journal_,
                                                             .registry = &registry_,
                                                             .moving = moving});
    if (moved.failure) return outcomeOf(*moved.failure, row, rel);
    target_paths_.insert(row.Path);
    return {RecordOutcome::kMerged, "merged", {}};
  }

 private:
  // Unless the batch journalled last covers rows[index]: the intents of the
  // next kJournalBatch records from it that may move (those the target's
  // catalogue does not hold) replace the previous batch in one commit. A
  // record whose row changed before its turn is journalled again as it is
  // then, by the transfer itself.
  void JournalFrom(size_t index) {
    if (index < journaled_until_) return;
    std::vector<records::OperationIntent> batch;
    size_t next = index;
    for (; next < rows_.size() && batch.size() < kJournalBatch; ++next) {
      const models::RepoISO& row = rows_[next];
      if (target_paths_.count(row.Path) > 0) continue;
      batch.push_back(
          records::transferIntent(records::kIntentMerge, source_.repo_id, target_.repo_id, row));
    }
    journaled_until_ = next;
    journal_.Replace(std::move(batch));
  }

  const std::vector<models::RepoISO>& rows_;  // the source's records, as read at the start
  // The journal rows of the batch in hand: the next batch's replace them,
  // the pass's end settles them.
  records::PendingIntent journal_;
  repository::Registry& registry_;  // the transfers' owner checks ask it
  size_t journaled_until_ = 0;      // rows before this index are covered
  records::TransferEnd source_;
  records::TransferEnd target_;
  std::unordered_set<std::string> target_paths_;  // target catalogue paths, as stored
};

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

base::Status ExecuteRepoMergeFlowWithProgress(repository::Registry& registry,
                                              const records::IntentJournal& journal,
                                              const models::Repository& source_repo,
                                              const models::Repository& target_repo,
                                              const RepoMergeProgressCallback& progress_cb,
                                              RepoMergeFlowResult* result) {
  *result = RepoMergeFlowResult{};
  result->SourceRepoID = source_repo.ID;
  result->TargetRepoID = target_repo.ID;
  auto report = [&](int64_t processed, int64_t total, const std::string& path, const char* step) {
    if (progress_cb) progress_cb(RepoMergeProgress{processed, total, path, step});
  };

  base::StatusOr<repository::RepoDatabase> source =
      repository::openRepoScopedDB(registry, source_repo);
  if (!source.ok()) return source.status().Wrap("open source repo db failed");
  base::StatusOr<repository::RepoDatabase> target =
      repository::openRepoScopedDB(registry, target_repo);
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
  records::TransferEnd source_end{source_repo.ID, &*source, *std::move(source_storage)};
  records::TransferEnd target_end{target_repo.ID, &*target, *std::move(target_storage)};
  MergePass pass(*rows, std::move(source_end), std::move(target_end), std::move(target_paths),
                 &journal, registry);
  for (size_t i = 0; i < rows->size(); ++i) {
    const std::string rel = base::TrimUnicodeSpace((*rows)[i].Path);
    report(result->Processed, total, rel, "checking");
    const RecordOutcome outcome =
        pass.Merge(i, rel, [&] { report(result->Processed, total, rel, "moving-file"); });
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
    return fs::pathError("open", path, errno);
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return fs::pathError("readdirent", path, err);
      return true;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ::closedir(dir);
    return false;
  }
}

base::Status ExecuteRepoMergeCleanup(repository::Registry& registry,
                                     const models::Repository& source_repo,
                                     RepoMergeCleanupResult* result) {
  *result = RepoMergeCleanupResult{};
  result->SourceRepoID = source_repo.ID;
  result->SourceRepoBasic = source_repo.Basic;

  base::StatusOr<repository::RepoDatabase> scoped =
      repository::openRepoScopedDB(registry, source_repo);
  if (!scoped.ok()) return scoped.status();
  // From the count to the removal: an add either lands before the count
  // (and the source stays with its record) or finds the repository retired.
  records::CatalogueLock lock = records::CatalogueLock::Of(registry, scoped->db_path);
  base::StatusOr<int64_t> remaining = scoped->db->Count<models::RepoISO>();
  // The handle is not needed any more, and its file may be removed below:
  // nothing keeps it open past its other users.
  registry.Cache().Forget(scoped->db_path);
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

  lock.Retire(source_repo.ID);
  if (auto deleted = registry.Main().DeleteByKey<models::Repository>(source_repo.ID);
      !deleted.ok()) {
    return deleted.status();
  }
  result->SourceRepoDeleted = true;

  // Both removals act in folders opened beneath the storage root (the
  // repository root where that cannot be named), so that a folder swapped
  // for a link cannot lead them elsewhere.
  base::StatusOr<std::string> storage = repository::storageRootOf(source_repo);
  const std::string& within = storage.ok() ? *storage : scoped->root;
  if (base::Status removed = fs::removeWithinRoot(within, scoped->db_path); removed.ok()) {
    result->SourceDBFileDeleted = true;
  } else if (!removed.IsNotFound()) {
    return removed;
  }

  ASSIGN_OR_RETURN(bool empty, isDirectoryEmpty(scoped->root));
  // A repository over the whole home root or a whole device keeps that
  // directory: it belongs to the platform, not to the repository.
  const bool platform_dir = !storage.ok() || fs::sameRepoISOPath(*storage, scoped->root);
  if (empty && !platform_dir) {
    base::StatusOr<fs::OpenedParent> at = fs::openParentWithinRoot(*storage, scoped->root);
    if (!at.ok()) {
      if (!at.status().IsNotFound()) return at.status();
    } else if (::unlinkat(at->folder.fd.get(), at->name.c_str(), AT_REMOVEDIR) == 0) {
      result->SourceRootRemoved = true;
    } else if (const int err = errno; err != ENOENT && err != ENOTEMPTY && err != EEXIST) {
      // A folder gone, or filled since it was looked at (an add staging its
      // copy there before it finds the repository retired), is not a
      // failure: a filled one is kept, as a folder found full is.
      return fs::pathError("remove", scoped->root, err);
    }
  }
  result->Message = "source repo deleted after merge";
  return base::Status::Ok();
}

}  // namespace transfer
