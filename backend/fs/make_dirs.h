// Directory creation with every missing parent.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/status.h"

namespace fs {

// The mode of every directory the service creates.
inline constexpr mode_t kRepoDirMode = 0755;

// Creates `path` and every missing parent with `mode` (the umask applies).
// An existing directory is success; an existing non-directory anywhere on the
// way fails with "mkdir <path>: not a directory" (kIO). Other failures are the
// file system's ("mkdir <path>: permission denied").
base::Status makeDirAll(std::string_view path, mode_t mode = kRepoDirMode);

}  // namespace fs
