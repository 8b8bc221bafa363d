#include "records/deletion.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/beneath_root.h"
#include "fs/file_errors.h"
#include "fs/repoiso_file_ops.h"
#include "fs/safe_file.h"
#include "orm/value.h"
#include "records/operation_intent.h"
#include "records/record_file.h"
#include "records/record_path.h"

namespace records {
namespace {

std::optional<DeletionFailure> stop(DeletionStep step, base::Status cause) {
  return DeletionFailure{step, std::move(cause)};
}

// Removes whatever is at the record's path; sets the two flags of *out.
// The intent it records stays until the row is deleted too.
std::optional<DeletionFailure> removeFile(uint64_t repo_id, const std::string& root,
                                          const std::string& storage_root,
                                          const models::RepoISO& record,
                                          records::PendingIntent* intent, Deletion* out) {
  base::StatusOr<std::string> abs = records::resolveRepoISOAbsPath(root, record.Path);
  if (!abs.ok()) return stop(DeletionStep::kInvalidPath, abs.status());
  // The last element is removed from the open folder as it is (a link goes,
  // not what it points to).
  base::StatusOr<fs::OpenedParent> folder = fs::openParentWithinRoot(storage_root, *abs);
  if (!folder.ok()) {
    const base::Status& cause = folder.status();
    // "a.iso/b.iso" (not a directory): nothing can be at the path.
    if (cause.IsNotFound() || fs::isNotDirectory(cause)) {
      out->file_missing = true;
      return std::nullopt;
    }
    if (fs::isOutOfRoot(cause)) return stop(DeletionStep::kInvalidPath, cause);
    return stop(DeletionStep::kStatFile, cause);
  }
  const int dir = folder->folder.fd.get();
  struct stat st;
  if (::fstatat(dir, folder->name.c_str(), &st, 0) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      return stop(DeletionStep::kStatFile, fs::pathError("stat", *abs, err));
    }
    out->file_missing = true;
    return std::nullopt;
  }
  *intent = records::recordDeleteIntent(repo_id, record);
  if (const int err = fs::removeNameAt(dir, folder->name); err != 0) {
    return stop(DeletionStep::kRemoveFile, fs::pathError("remove", *abs, err));
  }
  out->file_existed = true;
  return std::nullopt;
}

}  // namespace

base::StatusOr<bool> recordFileIsAbsent(const std::string& root, const std::string& storage_root,
                                        const models::RepoISO& record) {
  base::StatusOr<std::string> abs = records::resolveRepoISOAbsPath(root, record.Path);
  // A path that cannot name a file inside the root holds no file.
  if (!abs.ok()) return true;
  ASSIGN_OR_RETURN(records::RecordFileState found, records::examineRecordFile(storage_root, *abs));
  return found.kind != records::RecordFileState::kFile;
}

Deletion DeleteRecord(uint64_t repo_id, orm::Conn& repo_db, const std::string& root,
                      const std::string& storage_root, const models::RepoISO& record,
                      bool with_file) {
  Deletion out;
  // Settled once the row is deleted too: should the process die after the
  // file went, start-up deletes the row.
  records::PendingIntent intent;
  if (with_file) {
    if ((out.failure = removeFile(repo_id, root, storage_root, record, &intent, &out))) return out;
  }
  base::StatusOr<int64_t> deleted =
      repo_db.Delete<models::RepoISO>("id = ?", {orm::ToValue(record.ID)});
  if (!deleted.ok()) out.failure = stop(DeletionStep::kDeleteRow, deleted.status());
  return out;
}

}  // namespace records
