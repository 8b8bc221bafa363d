/*
 * Owns one POSIX descriptor, with -1 meaning none. reset closes it and returns close's errno;
 * release gives it up unclosed.
 */
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::reset() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

void UniqueFd::reset(int fd) {
  // For the descriptor already held, closing first would leave this holding a closed number.
  if (fd == fd_) return;
  (void)reset();
  fd_ = fd;
}

}  // namespace base
