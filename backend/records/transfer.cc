#include "records/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/path.h"
#include "fs/copy_temporary.h"
#include "fs/file_errors.h"
#include "fs/mount_identity.h"
#include "fs/repoiso_file_ops.h"
#include "fs/safe_file.h"
#include "orm/tx.h"
#include "records/catalogue_lock.h"
#include "records/owned_record_path.h"
#include "records/record_file.h"
#include "records/record_names.h"
#include "records/record_path.h"
#include "repository/file_owner.h"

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
  repository::Registry& registry;  // the owner checks ask it
};

// The source must be a regular file inside its storage root.
std::optional<TransferFailure> checkSource(const Files& f) {
  if (!f.source.storage.ok()) return stop(TransferStep::kStatSource, f.source.storage.status());
  base::StatusOr<records::RecordFileState> state =
      records::examineRecordFile(f.registry, *f.source.storage, f.source.db->root, f.source_file);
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

// No target record may hold the path yet, in either spelling. Asked as a
// list of at most one, since a free path is the usual answer and no failed
// statement.
std::optional<TransferFailure> checkTargetRecord(const Files& f, const std::string& path) {
  const std::array<std::string, 2> spellings = records::storedPathSpellings(path);
  base::StatusOr<std::vector<models::RepoISO>> existing = f.target.db->db->Find<models::RepoISO>(
      "path = ? OR path = ?", {spellings[0], spellings[1]}, "id ASC LIMIT 1");
  if (!existing.ok()) return stop(TransferStep::kQueryTargetRecord, existing.status());
  if (!existing->empty()) {
    return TransferFailure{TransferStep::kTargetRecordExists, {}, existing->front().ID};
  }
  return std::nullopt;
}

// The target name must be free and inside the target's storage root, in a
// place the target repository owns; its folder is made and kept opened in
// *target_at, where the move puts the file.
std::optional<TransferFailure> prepareTarget(const Files& f,
                                             std::optional<fs::OpenedParent>* target_at) {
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
  // A folder leading into another repository's tree would give it a file
  // that this record names.
  if (!repository::rootOwnsResolved(f.registry, f.target.db->root, *place)) {
    return stop(TransferStep::kTargetOutOfRoot, fs::outOfRootError());
  }
  base::StatusOr<fs::OpenedFile> made =
      fs::makeDirsWithinRoot(*f.target.storage, base::Dir(f.target_file));
  if (!made.ok()) return stop(TransferStep::kPrepareFolder, made.status());
  if (!repository::rootOwnsResolved(f.registry, f.target.db->root,
                                    base::Join({made->resolved, base::Base(f.target_file)}))) {
    return stop(TransferStep::kTargetOutOfRoot, fs::outOfRootError());
  }
  target_at->emplace(fs::OpenedParent{*std::move(made), base::Base(f.target_file)});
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

// Takes the name at the target path out of its folder into *aside, so that
// the blocks of the copy it names are freed once the locks are gone; false
// when it could not.
bool setAsideTarget(const Files& f, fs::FileSetAside* aside) {
  base::StatusOr<fs::OpenedParent> at = fs::openParentWithinRoot(*f.target.storage, f.target_file);
  return at.ok() && aside->SetAside(at->folder.fd.get(), at->name) == 0;
}

// After a failed move: the target record goes unless it names the only place
// the file is at now; a complete copy the move made beside the intact source
// is set aside (*target_aside) first.
void undoFailedMove(const Files& f, uint64_t target_id, const base::Status& move_error,
                    fs::FileSetAside* target_aside) {
  const bool at_source = nameTaken(f.source_file);
  const bool at_target = nameTaken(f.target_file);
  if (!at_source && at_target && !move_error.Is(base::ErrorKind::kConflict)) {
    return;  // the file did arrive: the target record names it
  }
  if (at_source && at_target && fs::isSourceRemovalFailure(move_error) &&
      !setAsideTarget(f, target_aside)) {
    return;  // both files stay, each named by its record
  }
  (void)f.target.db->db->DeleteByKey<models::RepoISO>(target_id);
}

// After the file moved but the source could not be finished: the file goes
// back to the source path and only then does the target record go; when the
// file cannot go back, the target record keeps naming it. Nothing is copied
// under the locks: a file renamed goes back by a rename, and after a staged
// copy the source's own name, set aside by the move (*source_aside), is put
// back and the copy set aside (*target_aside), its blocks freed once the
// locks are gone.
void moveBack(const Files& f, uint64_t target_id, bool staged, fs::FileSetAside* source_aside,
              fs::FileSetAside* target_aside) {
  if (staged) {
    if (source_aside->PutBack() != 0) return;
    if (!setAsideTarget(f, target_aside)) return;  // both files stay, each named by its record
  } else if (!fs::renameRepoISOFile(*f.target.storage, f.target_file, *f.source.storage,
                                    f.source_file)
                  .ok()) {
    return;
  }
  (void)f.target.db->db->DeleteByKey<models::RepoISO>(target_id);
}

// The name at the source path as it was before the move (lstat: a link is
// the name itself, as the move takes it).
struct SourceIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// What the move left at the source path goes, when it is provably the
// source's own name (the same device and inode as before the move); anything
// else found there was put there by someone else and stays. Looked at and
// removed in the source folder opened beneath the source's storage: a
// folder that is gone, or that a link now leads out of the storage, holds
// nothing of the source. The name is taken into *aside (its blocks freed
// once the locks are gone) and looked at there, so that a file renamed onto
// it meanwhile is not taken.
std::optional<TransferFailure> clearSource(const Files& f, const SourceIdentity& before,
                                           fs::FileSetAside* aside) {
  base::StatusOr<fs::OpenedParent> at = fs::openParentWithinRoot(*f.source.storage, f.source_file);
  if (!at.ok()) {
    const base::Status& cause = at.status();
    if (cause.IsNotFound() || fs::isNotDirectory(cause) || fs::isOutOfRoot(cause)) {
      return std::nullopt;
    }
    return stop(TransferStep::kRecheckSource, cause);
  }
  struct stat st;
  if (::fstatat(at->folder.fd.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    return stop(TransferStep::kRecheckSource, fs::pathError("stat", f.source_file, err));
  }
  if (st.st_dev != before.dev || st.st_ino != before.ino) return std::nullopt;
  const int err = aside->SetAsideIf(at->folder.fd.get(), at->name, before.dev, before.ino);
  if (err != 0 && err != ESTALE && err != ENOENT) {
    return stop(TransferStep::kDeleteSourceFile, fs::pathError("remove", f.source_file, err));
  }
  return std::nullopt;
}

// The state the checks under the locks decided on.
struct Checked {
  models::RepoISO record;  // the source record as stored now
  std::optional<Files> files;
  SourceIdentity identity;
  // The source's folder opened beneath the source's storage when the
  // identity was taken: what the move leaves there is looked at through it.
  std::optional<fs::OpenedParent> source_at;
  // The target's folder, made and opened beneath the target's storage.
  std::optional<fs::OpenedParent> target_at;
  bool cross_device = false;  // the source file and the target folder lie on two mounts
};

// The source record as stored now.
std::optional<TransferFailure> rereadRecord(const TransferEnd& source, uint64_t id,
                                            models::RepoISO* out) {
  base::StatusOr<models::RepoISO> now = source.db->db->FindByKey<models::RepoISO>(id);
  if (now.ok()) {
    *out = *std::move(now);
    return std::nullopt;
  }
  if (now.status().IsNotFound()) return stop(TransferStep::kSourceRecordGone);
  return stop(TransferStep::kQuerySourceRecord, now.status());
}

// The source's name, looked at in its folder opened beneath the source's
// storage, and whether it renames into the target folder.
std::optional<TransferFailure> identify(const Files& f, Checked* out) {
  base::StatusOr<fs::OpenedParent> at = fs::openParentWithinRoot(*f.source.storage, f.source_file);
  if (!at.ok()) {
    const base::Status& cause = at.status();
    if (cause.IsNotFound() || fs::isNotDirectory(cause) || fs::isOutOfRoot(cause)) {
      return stop(TransferStep::kSourceMissing);
    }
    return stop(TransferStep::kStatSource, cause);
  }
  struct stat st;
  if (::fstatat(at->folder.fd.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return stop(TransferStep::kSourceMissing);
  }
  // A link would be moved as the link: from the target's tree it names
  // another file, or this one from two catalogues.
  if (S_ISLNK(st.st_mode)) return stop(TransferStep::kSourceNotFile, fs::notRegularFileError());
  // A folder that leads into another repository's tree holds nothing of the
  // source's: decided on the folder opened, which the move renames from.
  if (!repository::rootOwnsResolved(f.registry, f.source.db->root, at->path())) {
    return stop(TransferStep::kSourceMissing);
  }
  out->identity = {st.st_dev, st.st_ino};
  out->source_at = *std::move(at);
  out->cross_device = !fs::renamesInto(*out->source_at, f.target_file);
  return std::nullopt;
}

// Every check of a transfer, under the locks: neither repository retired,
// the record still there, its file a regular file, the target path free in
// the target's catalogue and on its disk (its folder made).
std::optional<TransferFailure> checkAll(repository::Registry& registry, const CatalogueLock& lock,
                                        uint64_t id, const TransferEnd& source,
                                        const TransferEnd& target, Checked* out) {
  for (uint64_t repo : {source.repo_id, target.repo_id}) {
    if (base::Status open = lock.CheckNotRetired(repo); !open.ok()) {
      return stop(TransferStep::kRepoRetired, open);
    }
  }
  if (auto gone = rereadRecord(source, id, &out->record)) return gone;
  const std::string& stored = out->record.Path;
  base::StatusOr<std::string> source_file =
      records::resolveRepoISOAbsPath(registry, *source.db->db, source.db->root, out->record);
  if (!source_file.ok()) return stop(TransferStep::kResolveSource, source_file.status());
  // The target is read the way the source was: a backslash that is a byte of
  // the source's name stays one in the target.
  base::StatusOr<std::string> target_file =
      records::resolveRepoISOAbsPathAs(source.db->root, *source_file, target.db->root);
  if (!target_file.ok()) return stop(TransferStep::kResolveTarget, target_file.status());
  out->files.emplace(
      Files{source, target, *std::move(source_file), *std::move(target_file), registry});
  const Files& f = *out->files;
  if (auto failed = checkSource(f)) return failed;
  if (auto failed = checkTargetRecord(f, stored)) return failed;
  if (auto failed = prepareTarget(f, &out->target_at)) return failed;
  return identify(f, out);
}

// Across mounts: the copy made with no lock held into *staged, then
// every check again under the locks, which must find the same record and
// the same source file. *lock is released meanwhile and held again on
// return; *staged holds the copy on return unless it could not be made.
std::optional<TransferFailure> stageAcross(repository::Registry& registry, CatalogueLock* lock,
                                           uint64_t id, const TransferEnd& source,
                                           const TransferEnd& target, Checked* checked,
                                           std::optional<fs::StagedCopy>* staged) {
  const Files& f = *checked->files;
  const std::string source_file = f.source_file;
  const std::string target_file = f.target_file;
  const SourceIdentity before = checked->identity;
  *lock = CatalogueLock();
  base::StatusOr<fs::StagedCopy> copy =
      fs::StagedCopy::Make(*source.storage, source_file, *target.storage, target_file);
  if (!copy.ok()) {
    *lock = CatalogueLock::OfBoth(registry, source.db->db_path, target.db->db_path);
    return stop(TransferStep::kMoveFile, copy.status());
  }
  // Kept by the caller, who lets it go after the locks: a copy the re-check
  // refuses is removed once nothing is locked.
  staged->emplace(*std::move(copy));
  *lock = CatalogueLock::OfBoth(registry, source.db->db_path, target.db->db_path);
  const struct stat& copied = (*staged)->source_stat();
  checked->files.reset();
  if (auto failed = checkAll(registry, *lock, id, source, target, checked)) return failed;
  // The same name, and the very file the copy was read from.
  const bool same_file = checked->files->source_file == source_file &&
                         checked->files->target_file == target_file &&
                         checked->identity.dev == before.dev && checked->identity.ino == before.ino;
  struct stat now;
  const fs::OpenedParent& at = *checked->source_at;
  const bool same_content =
      ::fstatat(at.folder.fd.get(), at.name.c_str(), &now, 0) == 0 && now.st_dev == copied.st_dev &&
      now.st_ino == copied.st_ino && now.st_size == copied.st_size &&
      now.st_mtim.tv_sec == copied.st_mtim.tv_sec && now.st_mtim.tv_nsec == copied.st_mtim.tv_nsec;
  if (!same_file || !same_content) return stop(TransferStep::kSourceMissing);
  return std::nullopt;
}

// Step 2: the staged copy renamed into place and the source's name taken
// out of the folder it was checked in (when it is still the same name) into
// *aside, whose removal of the file's blocks waits until the locks are gone;
// or the file renamed, never copied under the locks (a mount that came
// between the two names since the check fails the move, nothing lost).
base::Status moveFile(const Files& f, const Checked& checked, std::optional<fs::StagedCopy>* staged,
                      fs::FileSetAside* aside) {
  if (!*staged) {
    return fs::renameRepoISOFileAt(*checked.source_at, *checked.target_at, f.source_file,
                                   f.target_file);
  }
  RETURN_IF_ERROR((*staged)->Place(/*next_free=*/false).status());
  const fs::OpenedParent& at = *checked.source_at;
  const int err =
      aside->SetAsideIf(at.folder.fd.get(), at.name, checked.identity.dev, checked.identity.ino);
  if (err != 0) {
    return fs::pathError("remove", f.source_file, err).WithDetail(fs::kSourceRemovalFailed);
  }
  return base::Status::Ok();
}

}  // namespace

Transfer TransferRecord(const models::RepoISO& record, const TransferEnd& source,
                        const TransferEnd& target, const TransferOptions& options) {
  Transfer out;
  // Declared before the lock, so that they go once it is released: the
  // source set aside, a copy set aside by an undo, and a staged copy that
  // was never placed (each may be a whole image whose blocks take time to
  // free).
  fs::FileSetAside aside;
  fs::FileSetAside target_aside;
  std::optional<fs::StagedCopy> staged;
  CatalogueLock lock =
      CatalogueLock::OfBoth(*options.registry, source.db->db_path, target.db->db_path);
  Checked checked;
  if ((out.failure = checkAll(*options.registry, lock, record.ID, source, target, &checked)))
    return out;
  if (checked.cross_device && (out.failure = stageAcross(*options.registry, &lock, record.ID,
                                                         source, target, &checked, &staged))) {
    return out;
  }
  const Files& f = *checked.files;
  lock.NoteChanged(f.source_file);
  lock.NoteChanged(f.target_file);

  // Should the process die from here on, start-up finishes or undoes the
  // move: the journal must hold this record as stored now (a merge's batch
  // usually does already), and the target record carries the token of that
  // intent, by which start-up tells it from a record another operation put
  // under the same path.
  OperationIntent intent =
      records::transferIntent(options.intent_kind, source.repo_id, target.repo_id, checked.record);
  const std::string token =
      options.journal != nullptr ? options.journal->Cover(std::move(intent)) : intent.Token;
  models::RepoISO copy = checked.record;  // every column as stored, the path included
  copy.ID = 0;
  copy.IntentToken = token;
  if ((out.failure = commitTargetRecord(f, &copy))) return out;

  if (options.moving) options.moving();
  if (base::Status moved = moveFile(f, checked, &staged, &aside); !moved.ok()) {
    undoFailedMove(f, copy.ID, moved, &target_aside);
    out.failure = stop(TransferStep::kMoveFile, moved);
    return out;
  }
  if ((out.failure = clearSource(f, checked.identity, &aside))) {
    moveBack(f, copy.ID, staged.has_value(), &aside, &target_aside);
    return out;
  }
  if (auto deleted = source.db->db->DeleteByKey<models::RepoISO>(checked.record.ID);
      !deleted.ok()) {
    moveBack(f, copy.ID, staged.has_value(), &aside, &target_aside);
    out.failure = stop(TransferStep::kDeleteSourceRow, deleted.status());
    return out;
  }
  out.record = std::move(copy);
  return out;
}

}  // namespace records
