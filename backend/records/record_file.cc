#include "records/record_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "fs/file_errors.h"
#include "fs/safe_file.h"

namespace repository {

base::StatusOr<RecordFileState> examineRecordFile(std::string_view storage_root,
                                                  const std::string& abs_path) {
  RecordFileState state;
  struct stat st;
  if (::stat(abs_path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return state;
    return pathError("stat", abs_path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    state.kind = RecordFileState::kNotFile;
    return state;
  }
  base::StatusOr<CheckedFile> checked = checkRegularFileWithinRoot(storage_root, abs_path);
  if (!checked.ok()) {
    const base::Status& cause = checked.status();
    if (cause.IsNotFound()) return state;  // gone since the status query
    if (isOutOfRoot(cause)) {
      state.out_of_root = cause;
      return state;
    }
    if (isNotRegularFile(cause)) {  // replaced since the status query
      state.kind = RecordFileState::kNotFile;
      return state;
    }
    return cause;
  }
  state.kind = RecordFileState::kFile;
  state.size = checked->size;
  state.resolved = std::move(checked->resolved);
  return state;
}

}  // namespace repository
