#include "records/record_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "fs/file_errors.h"
#include "fs/safe_file.h"
#include "repository/file_owner.h"

namespace records {

namespace {

// The examination, opening the file for `purpose` and keeping it in
// *opened when that is given.
base::StatusOr<RecordFileState> examine(repository::Registry& registry,
                                        std::string_view storage_root, std::string_view root,
                                        const std::string& abs_path, fs::OpenFor purpose,
                                        fs::OpenedFile* opened) {
  RecordFileState state;
  struct stat st;
  if (::stat(abs_path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return state;
    return fs::pathError("stat", abs_path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    state.kind = RecordFileState::kNotFile;
    state.directory = S_ISDIR(st.st_mode);
    return state;
  }
  base::StatusOr<fs::OpenedFile> file =
      fs::openRegularFileWithinRoot(storage_root, abs_path, purpose);
  if (!file.ok()) {
    const base::Status& cause = file.status();
    if (cause.IsNotFound()) return state;  // gone since the status query
    if (fs::isOutOfRoot(cause)) {
      state.out_of_root = cause;
      return state;
    }
    if (fs::isNotRegularFile(cause)) {  // replaced since the status query
      state.kind = RecordFileState::kNotFile;
      state.directory = ::stat(abs_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      return state;
    }
    // A file that can be looked at but not read (no permission): examined
    // as it is, left unopened for the caller to refuse serving.
    if (purpose != fs::OpenFor::kLookup)
      return examine(registry, storage_root, root, abs_path, fs::OpenFor::kLookup, nullptr);
    return cause;
  }
  // Decided on the opened file's own path: a folder swapped for a link
  // after this changes nothing of what was opened.
  if (!root.empty() && !repository::rootOwnsResolved(registry, root, file->resolved)) {
    state.foreign = true;
    return state;
  }
  state.kind = RecordFileState::kFile;
  state.size = static_cast<int64_t>(file->st.st_size);
  state.resolved = file->resolved;
  if (opened != nullptr) *opened = *std::move(file);
  return state;
}

}  // namespace

base::StatusOr<RecordFileState> examineRecordFile(repository::Registry& registry,
                                                  std::string_view storage_root,
                                                  std::string_view root,
                                                  const std::string& abs_path) {
  return examine(registry, storage_root, root, abs_path, fs::OpenFor::kLookup, nullptr);
}

base::StatusOr<RecordFileState> openRecordFile(repository::Registry& registry,
                                               std::string_view storage_root, std::string_view root,
                                               const std::string& abs_path,
                                               fs::OpenedFile* opened) {
  return examine(registry, storage_root, root, abs_path, fs::OpenFor::kRead, opened);
}

}  // namespace records
