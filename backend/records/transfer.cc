#include "records/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/path.h"
#include "fs/file_errors.h"
#include "fs/repoiso_file_ops.h"
#include "fs/safe_file.h"
#include "orm/tx.h"
#include "records/record_file.h"
#include "records/record_path.h"

namespace records {
namespace {

std::optional<TransferFailure> stop(TransferStep step, base::Status cause = base::Status::Ok()) {
  return TransferFailure{step, std::move(cause), 0};
}

// Whether anything (a dangling link included) holds the name `path`.
bool nameTaken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The two files of one transfer and the ends they lie in.
struct Files {
  const TransferEnd& source;
  const TransferEnd& target;
  std::string source_file;
  std::string target_file;
};

// The source must be a regular file inside its storage root.
std::optional<TransferFailure> checkSource(const Files& f) {
  if (!f.source.storage.ok()) return stop(TransferStep::kStatSource, f.source.storage.status());
  base::StatusOr<records::RecordFileState> state =
      records::examineRecordFile(*f.source.storage, f.source_file);
  if (!state.ok()) return stop(TransferStep::kStatSource, state.status());
  if (state->kind == records::RecordFileState::kAbsent) {
    return stop(TransferStep::kSourceMissing);
  }
  if (state->kind == records::RecordFileState::kNotFile) {
    // A FIFO, device or socket carries the refusal's detail; a directory none.
    return stop(TransferStep::kSourceNotFile,
                state->directory ? base::Status::Ok() : fs::notRegularFileError());
  }
  return std::nullopt;
}

// No target record may hold the path yet.
std::optional<TransferFailure> checkTargetRecord(const Files& f, const std::string& path) {
  base::StatusOr<models::RepoISO> existing =
      f.target.db->db->First<models::RepoISO>("path = ?", {path}, "id ASC");
  if (existing.ok()) return TransferFailure{TransferStep::kTargetRecordExists, {}, existing->ID};
  if (!existing.status().IsNotFound()) {
    return stop(TransferStep::kQueryTargetRecord, existing.status());
  }
  return std::nullopt;
}

// The target name must be free and inside the target's storage root; its
// folder is made.
std::optional<TransferFailure> prepareTarget(const Files& f) {
  struct stat st;
  if (::stat(f.target_file.c_str(), &st) == 0) {
    return stop(S_ISDIR(st.st_mode) ? TransferStep::kTargetDirExists
                                    : TransferStep::kTargetFileExists);
  }
  if (const int err = errno; err != ENOENT) {
    return stop(TransferStep::kStatTarget, fs::pathError("stat", f.target_file, err));
  }
  // A dangling link holds the name as well: the move would never replace it.
  if (nameTaken(f.target_file)) return stop(TransferStep::kTargetFileExists);
  // The folders on the way may be links out of the target's storage.
  base::StatusOr<std::string> place =
      f.target.storage.ok() ? fs::checkTargetWithinRoot(*f.target.storage, f.target_file)
                            : base::StatusOr<std::string>(f.target.storage.status());
  if (!place.ok()) {
    return stop(fs::isOutOfRoot(place.status()) ? TransferStep::kTargetOutOfRoot
                                                : TransferStep::kStatTarget,
                place.status());
  }
  if (auto made = fs::makeDirsWithinRoot(*f.target.storage, base::Dir(f.target_file)); !made.ok()) {
    return stop(TransferStep::kPrepareFolder, made.status());
  }
  return std::nullopt;
}

// Inserts and commits `*copy` in the target: a short transaction holding no
// file work.
std::optional<TransferFailure> commitTargetRecord(const Files& f, models::RepoISO* copy) {
  base::StatusOr<orm::Tx> tx = f.target.db->db->Begin();
  if (!tx.ok()) return stop(TransferStep::kBeginTx, tx.status());
  if (base::Status inserted = tx->Insert(*copy); !inserted.ok()) {
    (void)tx->Rollback();
    return stop(TransferStep::kInsert, inserted);
  }
  if (base::Status committed = tx->Commit(); !committed.ok()) {
    return stop(TransferStep::kCommit, committed);
  }
  return std::nullopt;
}

// After a failed move: the target record goes unless it names the only place
// the file is at now; a complete copy the move made beside the intact source
// is removed first.
void undoFailedMove(const Files& f, uint64_t target_id, const base::Status& move_error) {
  const bool at_source = nameTaken(f.source_file);
  const bool at_target = nameTaken(f.target_file);
  if (!at_source && at_target && !move_error.Is(base::ErrorKind::kConflict)) {
    return;  // the file did arrive: the target record names it
  }
  if (at_source && at_target && fs::isSourceRemovalFailure(move_error) &&
      !fs::removeWithinRoot(*f.target.storage, f.target_file).ok()) {
    return;  // both files stay, each named by its record
  }
  (void)f.target.db->db->DeleteByKey<models::RepoISO>(target_id);
}

// After the file moved but the source could not be finished: the file goes
// back to the source path and only then does the target record go; when the
// file cannot go back, the target record keeps naming it.
void moveBack(const Files& f, uint64_t target_id) {
  if (fs::moveRepoISOFileWithFallback(*f.target.storage, f.target_file, *f.source.storage,
                                      f.source_file)
          .ok()) {
    (void)f.target.db->db->DeleteByKey<models::RepoISO>(target_id);
  }
}

// Nothing may stay at the source path that the source record no longer
// names once it is deleted. Looked at and removed in the source folder
// opened beneath the source's storage: a folder that is gone, or that a link
// now leads out of the storage, holds nothing of the source.
std::optional<TransferFailure> clearSource(const Files& f) {
  base::StatusOr<fs::OpenedParent> at = fs::openParentWithinRoot(*f.source.storage, f.source_file);
  if (!at.ok()) {
    const base::Status& cause = at.status();
    if (cause.IsNotFound() || fs::isNotDirectory(cause) || fs::isOutOfRoot(cause)) {
      return std::nullopt;
    }
    return stop(TransferStep::kRecheckSource, cause);
  }
  struct stat st;
  if (::fstatat(at->folder.fd.get(), at->name.c_str(), &st, 0) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    return stop(TransferStep::kRecheckSource, fs::pathError("stat", f.source_file, err));
  }
  if (::unlinkat(at->folder.fd.get(), at->name.c_str(), 0) != 0) {
    return stop(TransferStep::kDeleteSourceFile, fs::pathError("remove", f.source_file, errno));
  }
  return std::nullopt;
}

}  // namespace

Transfer TransferRecord(const models::RepoISO& record, const TransferEnd& source,
                        const TransferEnd& target, const TransferOptions& options) {
  Transfer out;
  const std::string& stored = record.Path;
  base::StatusOr<std::string> source_file = records::resolveRepoISOAbsPath(source.db->root, stored);
  if (!source_file.ok()) {
    out.failure = stop(TransferStep::kResolveSource, source_file.status());
    return out;
  }
  // The target is read the way the source was: a backslash that is a byte of
  // the source's name stays one in the target.
  base::StatusOr<std::string> target_file =
      records::resolveRepoISOAbsPathAs(source.db->root, *source_file, target.db->root);
  if (!target_file.ok()) {
    out.failure = stop(TransferStep::kResolveTarget, target_file.status());
    return out;
  }
  const Files f{source, target, *std::move(source_file), *std::move(target_file)};
  if ((out.failure = checkSource(f))) return out;
  if ((out.failure = checkTargetRecord(f, stored))) return out;
  if ((out.failure = prepareTarget(f))) return out;

  // Should the process die from here on, start-up finishes or undoes the move.
  if (options.journal != nullptr) {
    options.journal->Replace(
        records::transferIntent(options.intent_kind, source.repo_id, target.repo_id, record));
  }
  models::RepoISO copy = record;  // every column as stored, the path included
  copy.ID = 0;
  if ((out.failure = commitTargetRecord(f, &copy))) return out;

  if (options.moving) options.moving();
  if (base::Status moved = fs::moveRepoISOFileWithFallback(*source.storage, f.source_file,
                                                           *target.storage, f.target_file);
      !moved.ok()) {
    undoFailedMove(f, copy.ID, moved);
    out.failure = stop(TransferStep::kMoveFile, moved);
    return out;
  }
  if ((out.failure = clearSource(f))) {
    moveBack(f, copy.ID);
    return out;
  }
  if (auto deleted = source.db->db->DeleteByKey<models::RepoISO>(record.ID); !deleted.ok()) {
    moveBack(f, copy.ID);
    out.failure = stop(TransferStep::kDeleteSourceRow, deleted.status());
    return out;
  }
  out.record = std::move(copy);
  return out;
}

}  // namespace records
