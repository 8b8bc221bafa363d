/*
 * Lists the folders a repository could be moved to, below the home root or an external device's
 * directory under the media root. listRepoPathOptions normalizes the device name and checks the
 * device directory lexically before looking it up. It then joins the relative dir, checks it
 * lexically and again with links resolved, and lists the resolved path through
 * listSubdirectoryNames. Each refusal returns through base::stoppedAt with the PathOptions filled
 * so far and the step that refused.
 */
#include "repository/repo_path_options.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/path.h"
#include "base/step_outcome.h"
#include "fs/external_device.h"
#include "fs/file_errors.h"
#include "fs/repo_path.h"
#include "fs/safe_file.h"
#include "settings/settings.h"

namespace repository {
namespace {

// The step of externalDeviceDir's error.
PathOptionsStep deviceStepOf(const base::Status& cause) {
  // Only a not-found cause maps to kDeviceMissing. The test's linked device ends there, so a link
  // is reported as not found.
  if (cause.IsNotFound()) return PathOptionsStep::kDeviceMissing;
  if (cause.Is(base::ErrorKind::kInvalid)) return PathOptionsStep::kDeviceInvalid;
  return PathOptionsStep::kDeviceStat;
}

}  // namespace

base::StatusOr<std::vector<std::string>> listSubdirectoryNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return fs::pathError("open", dir, errno);
  std::vector<std::string> names;
  int read_error = 0;
  while (true) {
    // readdir returns nullptr both at the end and on error, and only a nonzero errno set after
    // this reset tells them apart.
    errno = 0;
    const dirent* entry = readdir(d);
    if (entry == nullptr) {
      read_error = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out of the entry: ask without
      // following a link.
      struct stat st;
      // A failed fstatat counts as "not a directory", so the entry is skipped rather than failing
      // the listing.
      is_dir =
          fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.push_back(name);
  }
  // The directory is closed before a read error is reported, so neither path keeps the descriptor.
  closedir(d);
  if (read_error != 0) return fs::pathError("readdirent", dir, read_error);
  // std::string compares bytes, so "B" (0x42) sorts before "a" (0x61).
  std::sort(names.begin(), names.end());
  return names;
}

PathOptions listRepoPathOptions(bool internal, const std::string& device, const std::string& dir) {
  const settings::Settings& s = settings::Get();
  PathOptions out;
  out.device = device;
  std::string base_dir;
  if (internal) {
    base_dir = s.HomeRoot();
  } else {
    base::StatusOr<std::string> name = fs::normalizeExternalDeviceName(device);
    if (!name.ok())
      return base::stoppedAt(std::move(out), PathOptionsStep::kDeviceName, name.status());
    // The normalized name replaces the caller's, so " USB1 " is reported as "USB1" even when a
    // later step fails.
    out.device = *name;
    out.device_dir = base::Join({s.MediaRoot(), out.device});
    if (!fs::isPathWithinRoot(s.MediaRoot(), out.device_dir)) {
      return base::stoppedAt(std::move(out), PathOptionsStep::kDeviceOutOfRoot);
    }
    base::StatusOr<std::string> found = fs::externalDeviceDir(s.MediaRoot(), out.device);
    if (!found.ok()) {
      return base::stoppedAt(std::move(out), deviceStepOf(found.status()), found.status());
    }
    base_dir = *found;
  }

  // An empty dir lists the storage root itself.
  out.target = dir.empty() ? base_dir : base::Join({base_dir, dir});
  if (!fs::isPathWithinRoot(base_dir, out.target)) {
    return base::stoppedAt(std::move(out), PathOptionsStep::kDirOutOfRoot);
  }
  // The lexical test cannot see a symbolic link inside the storage root that
  // leads elsewhere; browsing through one would list folders of the host.
  base::StatusOr<std::string> resolved = fs::checkDirectoryWithinRoot(base_dir, out.target);
  // Only an out-of-root result stops here. Other failures, such as a missing folder, carry their
  // cause on to kReadDir.
  if (!resolved.ok() && fs::isOutOfRoot(resolved.status())) {
    return base::stoppedAt(std::move(out), PathOptionsStep::kDirOutOfRoot);
  }
  // The resolved path is what gets listed, so the folders read are the ones the boundary check
  // approved.
  base::StatusOr<std::vector<std::string>> names =
      resolved.ok() ? listSubdirectoryNames(*resolved)
                    : base::StatusOr<std::vector<std::string>>(resolved.status());
  if (!names.ok())
    return base::stoppedAt(std::move(out), PathOptionsStep::kReadDir, names.status());
  out.names = std::move(names).value();
  return out;
}

}  // namespace repository
