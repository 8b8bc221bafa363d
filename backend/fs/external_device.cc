/*
 * Resolves a device name under the media root with lstat, so a symbolic link is seen as itself and
 * refused as not found, tagged with a detail that isLinkedDevice later checks on the returned
 * status.
 */
#include "fs/external_device.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"
#include "fs/file_errors.h"

namespace fs {
namespace {

const base::ErrorDetail kLinkedDevice{"linked external device"};

}  // namespace

base::StatusOr<std::string> externalDeviceDir(std::string_view media_root,
                                              std::string_view device) {
  std::string dir = base::Join({media_root, device});
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    // errno is kept before any later call can overwrite it.
    const int err = errno;
    if (err == ENOENT) return base::NotFoundError("external device not found");
    return pathError("stat", dir, err);
  }
  if (S_ISLNK(st.st_mode)) {
    return base::NotFoundError("external device not found").WithDetail(kLinkedDevice);
  }
  if (!S_ISDIR(st.st_mode)) return base::InvalidError("external device path is not a directory");
  return dir;
}

bool isLinkedDevice(const base::Status& status) { return status.HasDetail(kLinkedDevice); }

}  // namespace fs
