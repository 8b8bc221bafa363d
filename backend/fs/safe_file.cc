/*
 * Implements the root checks declared in fs/safe_file.h on top of openWithinRoot and realpath
 * resolution. Each refusal constructor attaches a file-local ErrorDetail to a kInvalid status, and
 * the matching predicate tests for that detail, so a refusal stays recognisable whatever its
 * message becomes. Existing files and directories are opened beneath the root and judged by their
 * stat mode. Targets that may not exist yet are resolved through their nearest existing ancestor.
 */
#include "fs/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/path.h"
#include "fs/beneath_root.h"
#include "fs/file_errors.h"
#include "fs/repo_path.h"

namespace fs {
namespace {

// These detail objects identify each refusal: the predicates below match them, not the message
// text.
constexpr base::ErrorDetail kOutOfRoot{"path out of root"};
constexpr base::ErrorDetail kNotRegularFile{"not a regular file"};
constexpr base::ErrorDetail kNotDirectory{"not a directory"};

}  // namespace

base::Status outOfRootError() {
  return base::InvalidError(kPathOutOfRootText).WithDetail(kOutOfRoot);
}

base::Status notRegularFileError() {
  return base::InvalidError(kNotRegularFileText).WithDetail(kNotRegularFile);
}

base::Status notDirectoryError() {
  return base::InvalidError(kNotDirectoryText).WithDetail(kNotDirectory);
}

bool isOutOfRoot(const base::Status& status) { return status.HasDetail(kOutOfRoot); }

bool isNotRegularFile(const base::Status& status) { return status.HasDetail(kNotRegularFile); }

bool isNotDirectory(const base::Status& status) { return status.HasDetail(kNotDirectory); }

base::StatusOr<OpenedFile> openRegularFileWithinRoot(std::string_view storage_root,
                                                     std::string_view abs_path, OpenFor purpose) {
  ASSIGN_OR_RETURN(OpenedFile opened, openWithinRoot(storage_root, abs_path, purpose));
  // The type test uses the stat returned with the open, so a directory, FIFO, device or socket is
  // refused after opening.
  if (!S_ISREG(opened.st.st_mode)) return notRegularFileError();
  return opened;
}

base::StatusOr<CheckedFile> checkRegularFileWithinRoot(std::string_view storage_root,
                                                       std::string_view abs_path) {
  ASSIGN_OR_RETURN(OpenedFile opened,
                   openRegularFileWithinRoot(storage_root, abs_path, OpenFor::kLookup));
  // Only the resolved path, size and mode are kept; the opened file itself is not handed back.
  CheckedFile out;
  out.resolved = std::move(opened.resolved);
  out.size = static_cast<int64_t>(opened.st.st_size);
  out.mode = opened.st.st_mode;
  return out;
}

base::StatusOr<std::string> checkDirectoryWithinRoot(std::string_view storage_root,
                                                     std::string_view abs_path) {
  ASSIGN_OR_RETURN(OpenedFile opened, openWithinRoot(storage_root, abs_path, OpenFor::kLookup));
  if (!S_ISDIR(opened.st.st_mode)) return notDirectoryError();
  return std::move(opened.resolved);
}

base::StatusOr<std::string> checkTargetWithinRoot(std::string_view storage_root,
                                                  std::string_view abs_path) {
  // The lexical test comes first, so a ".." escape is refused without touching the file system.
  if (!isPathWithinRoot(storage_root, abs_path)) return outOfRootError();
  ASSIGN_OR_RETURN(std::string root, realPathOf(storage_root));
  ASSIGN_OR_RETURN(std::string path, absolutePath(abs_path));
  // Walk up to the nearest ancestor that exists; the part below it cannot
  // hold links yet. The path is clean, so the rest holds no "..".
  std::string existing = path;
  std::string rest;
  // For root/a/b/new.iso where only root exists, the loop stops at root with rest "a/b/new.iso",
  // and the result is realpath(root) joined with that rest. ENOENT and ENOTDIR both mean "keep
  // climbing"; the loop also ends at "/".
  while (true) {
    struct stat st;
    if (lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT && errno != ENOTDIR) return pathError("lstat", existing, errno);
    if (existing == "/") break;
    std::string base_name = base::Base(existing);
    rest = rest.empty() ? base_name : base_name + "/" + rest;
    existing = base::Dir(existing);
  }
  ASSIGN_OR_RETURN(std::string resolved, realPathOf(existing));
  if (!rest.empty()) resolved = base::Join({resolved, rest});
  // The test is against the resolved root, so a folder that links out of the root is caught
  // although the lexical test passed.
  if (!isPathWithinRoot(root, resolved)) return outOfRootError();
  return resolved;
}

base::StatusOr<bool> isResolvedPathWithinRoot(std::string_view root, std::string_view path) {
  ASSIGN_OR_RETURN(std::string resolved_root, realPathOf(root));
  // The root itself (an existing one, as just resolved) lies within itself.
  if (base::Clean(std::string(root)) == base::Clean(std::string(path))) return true;
  ASSIGN_OR_RETURN(std::string resolved, realPathOf(path));
  return isPathWithinRoot(resolved_root, resolved);
}

}  // namespace fs
