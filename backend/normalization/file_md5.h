// The MD5 digest of a file's content, as catalogue records store it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/status.h"

namespace normalization {

// The MD5 digest of the whole content of the file at `path`, as 32 lower-case
// hexadecimal digits. The file is streamed in large chunks (never held whole
// in memory) and closed on every path. Only a regular file is read: anything
// else (a FIFO, a device, a directory) fails with kInvalid
// "read <path>: not a regular file" without blocking. Open and read failures
// are returned as "<op> <path>: <reason>" with the errno's kind.
base::StatusOr<std::string> calculateFileMD5(const std::string& path);

// The same for the open file `fd` (read from its start; the caller keeps and
// closes it), named `path` in the errors: the way to hash a file that was
// opened beneath its repository root.
base::StatusOr<std::string> calculateOpenFileMD5(int fd, const std::string& path);

// The same for a descriptor just opened read-only (so at its start) with no
// status flag but perhaps O_NONBLOCK, whose status `st` the caller took from
// it: the open file's status is neither queried nor its offset set again.
base::StatusOr<std::string> calculateFreshFileMD5(int fd, const struct stat& st,
                                                  const std::string& path);

// The digest of the regular file `abs_path` opened beneath `storage_root`
// (fs/safe_file.h): what was examined there is what is read.
base::StatusOr<std::string> calculateRepoISOFileMD5(const std::string& storage_root,
                                                    const std::string& abs_path);

}  // namespace normalization
