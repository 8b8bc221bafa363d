/*
 * Classifies what lies at a record's path. A status query first tells nothing-there apart from
 * entries that are not regular files. checkRegularFileWithinRoot then resolves links and confirms
 * that the file stays inside the storage root, which yields its size and resolved path.
 */
#include "repository/record_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "repository/file_errors.h"
#include "repository/safe_file.h"

namespace repository {

base::StatusOr<RepoISOFileState> examineRepoISOFile(const std::string& storage_root,
                                                    const std::string& abs_path) {
  RepoISOFileState state;
  struct stat st;
  if (::stat(abs_path.c_str(), &st) != 0) {
    const int err = errno;
    // ENOTDIR means some component of the path is a file, as in "a.iso/b.iso"; it is treated as
    // absent, not as an error.
    if (err == ENOENT || err == ENOTDIR) return state;
    return repository::pathError("stat", abs_path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    state.kind = RepoISOFileState::kNotFile;
    return state;
  }
  base::StatusOr<repository::CheckedFile> checked =
      repository::checkRegularFileWithinRoot(storage_root, abs_path);
  if (!checked.ok()) {
    const base::Status& cause = checked.status();
    // Gone since the status query, or a link out of the repository's
    // storage: no file of this repository.
    if (cause.IsNotFound() || repository::isOutOfRoot(cause)) return state;
    // A not-regular result from the root check is reported as kNotFile, the same as the earlier
    // stat test.
    if (repository::isNotRegularFile(cause)) {
      state.kind = RepoISOFileState::kNotFile;
      return state;
    }
    return cause;
  }
  state.kind = RepoISOFileState::kFile;
  state.size = checked->size;
  state.resolved = std::move(checked->resolved);
  return state;
}

}  // namespace repository
