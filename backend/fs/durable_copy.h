// Copying the bytes of one open file into another and onto the disk, fast:
// the kernel moves the data (copy_file_range, no buffer in this process), and
// the new file's pages are sent to the disk while the copy goes on, so that
// the final flush finds little left to write and the dirty pages stay few.
//
// Where the kernel cannot copy between the two files (another file system on
// an older kernel, a pipe, a file system without support: EXDEV, EINVAL,
// ENOSYS, EOPNOTSUPP, or a 0 return that may come before the real end), the
// copy goes on from where it stands through a read/write loop; the write-back
// is driven the same way for both.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace fs {

// How copyFileDataDurably moves the bytes.
enum class CopyEngine {
  kAuto,       // in-kernel copy, the read/write loop where that is not supported
  kReadWrite,  // the read/write loop only (lets a test run it on any file system)
};

struct DurableCopyOptions {
  CopyEngine engine = CopyEngine::kAuto;
  // Bytes per write-back range: after each range is written its write-back is
  // started, and the range before it is waited for, so at most about two
  // ranges of the copy are dirty in memory at any time. Positive.
  int64_t writeback_range = int64_t{32} << 20;
};

// Copies everything from the current position of `in_fd` to its end into
// `out_fd` at its current position (both positions advance), then flushes
// the data and the file's metadata to disk (fsync). Only when it returns ok
// are the bytes on disk; the caller still owns both descriptors, closing
// them and removing the target on failure. `source` and `target` name the
// files in the errors, which are the file system's: "read <source>: ...",
// "write <target>: no space left on device", "copy <source> <target>: ...",
// "sync <target>: ...". Gives the number of bytes copied.
base::StatusOr<int64_t> copyFileDataDurably(int in_fd, int out_fd, const std::string& source,
                                            const std::string& target,
                                            const DurableCopyOptions& options = {});

}  // namespace fs
