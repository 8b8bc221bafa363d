#include "base/testing/permission_bits.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base::testing {
namespace {

// The capabilities that let a process ignore read, write and search bits.
constexpr int kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

// The calling thread's capability sets (pid 0 is the calling thread).
bool getCapabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool setCapabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

PermissionBitsBind::PermissionBitsBind() {
  __user_cap_data_struct data[2] = {};
  if (!getCapabilities(data)) {
    error_ = std::string("capget: ") + std::strerror(errno);
    return;
  }
  saved_effective_[0] = data[0].effective;
  saved_effective_[1] = data[1].effective;
  for (const int cap : kOverrides) data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  if (!setCapabilities(data)) {
    error_ = std::string("capset: ") + std::strerror(errno);
    return;
  }
  dropped_ = true;
}

PermissionBitsBind::~PermissionBitsBind() {
  if (!dropped_) return;
  __user_cap_data_struct data[2] = {};
  if (!getCapabilities(data)) return;
  // Only the effective set changed; the permitted set still holds what it had.
  data[0].effective = saved_effective_[0];
  data[1].effective = saved_effective_[1];
  setCapabilities(data);
}

}  // namespace base::testing
