// The one check for files that the service reads, hashes, serves, copies,
// moves or deletes on behalf of a request or a background worker.
//
// isPathWithinRoot (fs/repo_path.h) is lexical. A repository tree may
// still hold a symbolic link that points out of it, or a FIFO, device or
// socket carrying an image's name: reading a FIFO blocks forever, and a link
// would let a request reach any file of the host. So before touching a file,
// callers resolve it here against the repository's storage root (storageRootOf
// repository/storage_root.h) or its own root:
//
//   * the path, lexically, must be within the root;
//   * with every symbolic link resolved (realpath of the path and of the
//     root), the path must still be within the resolved root;
//   * for files, the resolved path must be a regular file.
//
// Failures, so callers can answer as they answer the lexical cases:
//   kNotFound  the path (or a link's target) does not exist;
//   kInvalid   "path out of root" (isOutOfRoot): it leaves the root, lexically
//              or once links are resolved;
//   kInvalid   "not a regular file" (isNotRegularFile): a directory, FIFO,
//              device or socket where a file was wanted; answer it as a path
//              that is a directory;
//   kInvalid   "not a directory" (isNotDirectory): the directory variant's
//              counterpart;
//   other      the file system's own error ("realpath /x: permission denied").
//
// The checks resolve through fs/beneath_root.h; an operation that
// acts on the file afterwards opens it there too (openWithinRoot,
// openParentWithinRoot), so that what was checked is what is used. The three
// kinds of refusal carry an error detail: a Wrap() on the way keeps them
// recognised.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "fs/beneath_root.h"

namespace fs {

inline constexpr char kPathOutOfRootText[] = "path out of root";
inline constexpr char kNotRegularFileText[] = "not a regular file";
inline constexpr char kNotDirectoryText[] = "not a directory";

// The refusals, with their detail.
base::Status outOfRootError();
base::Status notRegularFileError();
base::Status notDirectoryError();

bool isOutOfRoot(const base::Status& status);
bool isNotRegularFile(const base::Status& status);
bool isNotDirectory(const base::Status& status);

// What checkRegularFileWithinRoot found.
struct CheckedFile {
  std::string resolved;  // the path with every symbolic link resolved
  int64_t size = 0;      // bytes
  mode_t mode = 0;       // full st_mode of the resolved file
};

// `abs_path` must exist, stay within `storage_root` lexically and with links
// resolved, and be a regular file.
base::StatusOr<CheckedFile> checkRegularFileWithinRoot(std::string_view storage_root,
                                                       std::string_view abs_path);

// As checkRegularFileWithinRoot, giving the file opened for `purpose`: the
// descriptor to read, hash, serve or copy from.
base::StatusOr<OpenedFile> openRegularFileWithinRoot(std::string_view storage_root,
                                                     std::string_view abs_path, OpenFor purpose);

// As checkRegularFileWithinRoot for a directory; gives the resolved path.
base::StatusOr<std::string> checkDirectoryWithinRoot(std::string_view storage_root,
                                                     std::string_view abs_path);

// For a path that is about to be created (the target of a copy or move): its
// nearest existing ancestor, with links resolved, and the rest of the path
// must stay within the resolved `storage_root`. The path itself may or may
// not exist. Gives the resolved form of the path.
base::StatusOr<std::string> checkTargetWithinRoot(std::string_view storage_root,
                                                  std::string_view abs_path);

// Whether `path`, with its links resolved, lies within `root` with its links
// resolved. Both must exist (their realpath failure is returned).
base::StatusOr<bool> isResolvedPathWithinRoot(std::string_view root, std::string_view path);

}  // namespace fs
