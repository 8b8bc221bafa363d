// The places a repository could be moved to, as the front end browses them:
// the folders of a directory below a storage root (the home root, or an
// external device's directory below the media root).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/step_outcome.h"

namespace repository {

// The names of the entries of `dir` that are directories by their
// directory-entry type: a symbolic link is not followed, so never a
// directory here. Sorted in ascending byte order. Errors: fs::pathError's
// "open" and "readdirent" of `dir`.
base::StatusOr<std::vector<std::string>> listSubdirectoryNames(const std::string& dir);

// Why a listing stopped, in the order the steps run.
enum class PathOptionsStep {
  kDeviceName,       // the device name is not valid (cause)
  kDeviceOutOfRoot,  // the device directory leaves the media root
  kDeviceMissing,    // no such device directory (cause, kNotFound)
  kDeviceInvalid,    // the device directory is no directory or a link (cause, kInvalid)
  kDeviceStat,       // the device directory could not be examined (cause)
  kDirOutOfRoot,     // the directory leaves its storage root, lexically or by a link
  kReadDir,          // the directory could not be read (cause)
};

using PathOptionsFailure = base::StepFailure<PathOptionsStep>;

// A listing: the normalized device name (external only), the device
// directory and the listed directory as looked up (for the log lines of a
// failure), the folder names, or the failure.
struct PathOptions {
  std::optional<PathOptionsFailure> failure;
  std::string device;
  std::string device_dir;
  std::string target;
  std::vector<std::string> names;
};

// Lists the folders of `dir` (normalized, relative; empty for the storage
// root itself) below the home root when `internal`, else below the
// directory of the external device `device` (untrimmed, not yet normalized).
PathOptions listRepoPathOptions(bool internal, const std::string& device, const std::string& dir);

}  // namespace repository
