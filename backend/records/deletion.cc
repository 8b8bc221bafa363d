#include "records/deletion.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "fs/beneath_root.h"
#include "fs/copy_temporary.h"
#include "fs/file_errors.h"
#include "fs/path_fault.h"
#include "fs/repoiso_file_ops.h"
#include "fs/safe_file.h"
#include "orm/value.h"
#include "records/catalogue_lock.h"
#include "records/operation_intent.h"
#include "records/owned_record_path.h"
#include "records/record_file.h"
#include "records/record_names.h"
#include "repository/file_owner.h"

namespace records {
namespace {

std::optional<DeletionFailure> stop(DeletionStep step, base::Status cause) {
  return DeletionFailure{step, std::move(cause)};
}

// What the removal of a record's file works in.
struct RemovalPlace {
  uint64_t repo_id = 0;
  orm::Conn& repo_db;
  const std::string& root;
  const std::string& storage_root;
  const CatalogueLock& lock;
  const IntentJournal* journal = nullptr;  // where the removal is recorded first
  repository::Registry& registry;          // the owner checks ask it
  // The delete switch is off: what is found at the path is the gate's
  // look, and a file that is back (recordFileIsAbsent false) stops the
  // deletion as kSwitchOff instead of going.
  bool only_if_absent = false;
};

// kSwitchOff when `place` asks for an absent file and a file is at `abs`.
std::optional<DeletionFailure> refuseFileBack(const RemovalPlace& place, const std::string& abs) {
  if (!place.only_if_absent) return std::nullopt;
  base::StatusOr<records::RecordFileState> found =
      records::examineRecordFile(place.registry, place.storage_root, place.root, abs);
  if (!found.ok()) return stop(DeletionStep::kStatFile, found.status());
  if (found->kind == records::RecordFileState::kFile) return stop(DeletionStep::kSwitchOff, {});
  return std::nullopt;
}

// Removes whatever is at the record's path; sets the two flags of *out.
// The intent it records stays until the row is deleted too.
std::optional<DeletionFailure> removeFile(const RemovalPlace& place, const models::RepoISO& record,
                                          records::PendingIntent* intent, fs::FileSetAside* aside,
                                          Deletion* out) {
  const std::string& root = place.root;
  const std::string& storage_root = place.storage_root;
  orm::Conn& repo_db = place.repo_db;
  base::StatusOr<std::string> abs =
      records::resolveRepoISOAbsPath(place.registry, repo_db, root, record);
  if (!abs.ok()) return stop(DeletionStep::kInvalidPath, abs.status());
  base::StatusOr<uint64_t> sharer = records::recordNamingPath(repo_db, root, *abs, record.ID);
  if (!sharer.ok()) return stop(DeletionStep::kReadRecord, sharer.status());
  out->file_shared = *sharer != 0;
  // The last element is removed from the open folder as it is (a link goes,
  // not what it points to).
  base::StatusOr<fs::OpenedParent> folder = fs::openParentWithinRoot(storage_root, *abs);
  if (!folder.ok()) {
    const base::Status& cause = folder.status();
    // "a.iso/b.iso" (not a directory), or folders that loop: nothing can be
    // at the path.
    if (cause.IsNotFound() || fs::isNotDirectory(cause) || fs::isLinkLoop(cause)) {
      out->file_missing = true;
      return std::nullopt;
    }
    if (fs::isOutOfRoot(cause)) return stop(DeletionStep::kInvalidPath, cause);
    return stop(DeletionStep::kStatFile, cause);
  }
  // A folder that leads into another repository's tree holds nothing of
  // this repository's: decided on the folder opened, which the removal uses.
  if (!repository::rootOwnsResolved(place.registry, root, folder->path())) {
    out->file_missing = true;
    return std::nullopt;
  }
  const int dir = folder->folder.fd.get();
  struct stat st;
  if (::fstatat(dir, folder->name.c_str(), &st, 0) != 0) {
    const int err = errno;
    // A link that loops leads to no file: missing, as the download and the
    // refresh see it.
    if (err != ENOENT && err != ELOOP) {
      return stop(DeletionStep::kStatFile, fs::pathError("stat", *abs, err));
    }
    out->file_missing = true;
    return std::nullopt;
  }
  // Something is there: with the switch off it is the file that came back
  // unless it is what the gate counts as absent.
  if (auto refused = refuseFileBack(place, *abs)) return refused;
  out->file_existed = true;
  if (out->file_shared) return std::nullopt;
  place.lock.NoteChanged(*abs);
  *intent = records::recordDeleteIntent(place.journal, place.repo_id, record);
  // A regular file is set aside at once and its blocks freed once the lock
  // is gone; a link or an empty directory goes as it is.
  struct stat own;
  const bool regular =
      ::fstatat(dir, folder->name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(own.st_mode);
  const int err =
      regular ? aside->SetAside(dir, folder->name) : fs::removeNameAt(dir, folder->name);
  if (err != 0) {
    return stop(DeletionStep::kRemoveFile, fs::pathError("remove", *abs, err));
  }
  return std::nullopt;
}

}  // namespace

base::StatusOr<bool> recordFileIsAbsent(repository::Registry& registry, const std::string& root,
                                        const std::string& storage_root,
                                        const models::RepoISO& record) {
  base::StatusOr<std::string> abs = records::resolveRepoISOAbsPath(registry, root, record.Path);
  // A path that cannot name a file inside the root holds no file.
  if (!abs.ok()) return true;
  ASSIGN_OR_RETURN(records::RecordFileState found,
                   records::examineRecordFile(registry, storage_root, root, *abs));
  return found.kind != records::RecordFileState::kFile;
}

base::StatusOr<bool> deletionAllowed(repository::Registry& registry, const std::string& root,
                                     const std::string& storage_root, const models::RepoISO& record,
                                     bool delete_switch_on) {
  if (delete_switch_on) return true;
  if (!record.IsMissing) return false;
  return recordFileIsAbsent(registry, root, storage_root, record);
}

Deletion DeleteRecord(uint64_t repo_id, const repository::RepoDatabase& repo,
                      const std::string& storage_root, const models::RepoISO& read_record,
                      const DeletionRequest& request) {
  Deletion out;
  // Declared before the lock: a file set aside goes once the lock is released.
  fs::FileSetAside aside;
  const CatalogueLock lock = CatalogueLock::Of(*request.registry, repo.db_path);
  orm::Conn& repo_db = *repo.db;
  base::StatusOr<models::RepoISO> record = repo_db.FindByKey<models::RepoISO>(read_record.ID);
  if (!record.ok()) {
    out.failure = record.status().IsNotFound() ? stop(DeletionStep::kRecordGone, {})
                                               : stop(DeletionStep::kReadRecord, record.status());
    return out;
  }
  // The gate looks at the record and its file as they are under this hold;
  // with the file to be removed, at what the removal finds there.
  base::StatusOr<bool> allowed =
      request.with_file ? base::StatusOr<bool>(request.delete_switch_on || record->IsMissing)
                        : deletionAllowed(*request.registry, repo.root, storage_root, *record,
                                          request.delete_switch_on);
  if (!allowed.ok() || !*allowed) {
    out.failure = allowed.ok() ? stop(DeletionStep::kSwitchOff, {})
                               : stop(DeletionStep::kStatFile, allowed.status());
    return out;
  }
  // Settled once the row is deleted too: should the process die after the
  // file went, start-up deletes the row.
  records::PendingIntent intent;
  if (request.with_file) {
    const RemovalPlace place{.repo_id = repo_id,
                             .repo_db = repo_db,
                             .root = repo.root,
                             .storage_root = storage_root,
                             .lock = lock,
                             .journal = request.journal,
                             .registry = *request.registry,
                             .only_if_absent = !request.delete_switch_on};
    if ((out.failure = removeFile(place, *record, &intent, &aside, &out))) return out;
  }
  if (auto abs = records::resolveRepoISOAbsPath(*request.registry, repo.root, record->Path);
      abs.ok()) {
    lock.NoteChanged(*abs);
  }
  base::StatusOr<int64_t> deleted =
      repo_db.Delete<models::RepoISO>("id = ?", {orm::ToValue(record->ID)});
  if (!deleted.ok()) out.failure = stop(DeletionStep::kDeleteRow, deleted.status());
  return out;
}

}  // namespace records
