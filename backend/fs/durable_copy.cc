#include "fs/durable_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fs/file_errors.h"

namespace fs {
namespace {

constexpr size_t kBufferSize = size_t{1} << 20;
// Writes out whatever of the range is still dirty and returns once all of it
// (also what was under way before the call) is on the device.
constexpr unsigned int kWriteAndWait =
    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

// Errors of copy_file_range that only say the kernel cannot copy between
// these two files; the read/write loop can.
bool KernelCannotCopy(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// Errors of sync_file_range that only say it does not apply to this file (a
// pipe, a file system without it); the final fsync still covers the data.
bool WritebackUnsupported(int err) {
  return err == ESPIPE || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// A failed copy_file_range, named after the side it concerns where the error
// tells it.
base::Status CopyError(const std::string& source, const std::string& target, int err) {
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) return pathError("write", target, err);
  return linkError("copy", source, target, err);
}

// Writes all of `data` to `fd`; 0 or errno.
int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Sends the target's pages to the disk behind the copy: each full range is
// started as soon as it is written, and the range before it is waited for.
// Waiting keeps the dirty pages bounded and makes sure the device really
// takes the data while the copy goes on, instead of everything piling up for
// the final fsync.
//
// An error of the wait is returned, not left to the fsync: the wait consumes
// the file's write-back error, so a later fsync on the same descriptor could
// report success for data that never reached the disk.
class WriteBehind {
 public:
  WriteBehind(int fd, int64_t range, const std::string& target)
      : fd_(fd), range_(range), target_(target) {
    const off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
      enabled_ = false;  // not seekable: no ranges to speak of
    } else {
      start_ = static_cast<int64_t>(start);
    }
  }

  // `written` bytes of the target, counted from where the copy began, are
  // now written.
  base::Status Advance(int64_t written) {
    while (enabled_ && written - started_ >= range_) {
      RETURN_IF_ERROR(Call(started_, range_, SYNC_FILE_RANGE_WRITE));
      started_ += range_;
      if (started_ - waited_ > range_) {
        const int64_t upto = started_ - range_;
        RETURN_IF_ERROR(Call(waited_, upto - waited_, kWriteAndWait));
        waited_ = upto;
      }
    }
    return base::Status::Ok();
  }

 private:
  base::Status Call(int64_t from, int64_t length, unsigned int flags) {
    while (sync_file_range(fd_, start_ + from, length, flags) != 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (WritebackUnsupported(err)) {
        enabled_ = false;
        return base::Status::Ok();
      }
      return pathError("sync", target_, err);
    }
    return base::Status::Ok();
  }

  const int fd_;
  const int64_t range_;
  const std::string& target_;
  bool enabled_ = true;
  int64_t start_ = 0;    // the target's offset where the copy began
  int64_t started_ = 0;  // bytes whose write-back was started
  int64_t waited_ = 0;   // bytes whose write-back was waited for
};

}  // namespace

base::StatusOr<int64_t> copyFileDataDurably(int in_fd, int out_fd, const std::string& source,
                                            const std::string& target,
                                            const DurableCopyOptions& options) {
  if (options.writeback_range <= 0) return base::InvalidError("write-back range must be positive");
  WriteBehind behind(out_fd, options.writeback_range, target);
  int64_t copied = 0;

  if (options.engine == CopyEngine::kAuto) {
    // Without offsets, copy_file_range moves both file positions, so the
    // loop below can take over at any point.
    const size_t request = static_cast<size_t>(options.writeback_range);
    while (true) {
      const ssize_t n = copy_file_range(in_fd, nullptr, out_fd, nullptr, request, 0);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (KernelCannotCopy(err)) break;
        return CopyError(source, target, err);
      }
      // 0 is the end of the source, or a file system that does not copy
      // this file at all (some report a size and give no bytes): the loop
      // below tells which, at the price of one read at the real end.
      if (n == 0) break;
      copied += n;
      RETURN_IF_ERROR(behind.Advance(copied));
    }
  }

  std::vector<char> buffer(kBufferSize);
  while (true) {
    const ssize_t n = read(in_fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", source, errno);
    }
    if (n == 0) break;
    if (const int err = WriteAll(out_fd, buffer.data(), static_cast<size_t>(n)); err != 0) {
      return pathError("write", target, err);
    }
    copied += n;
    RETURN_IF_ERROR(behind.Advance(copied));
  }

  if (fsync(out_fd) != 0) return pathError("sync", target, errno);
  return copied;
}

}  // namespace fs
