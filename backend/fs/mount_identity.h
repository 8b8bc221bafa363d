// Which mount an open file or folder was reached through. A rename works
// only within one mount: between two bind mounts of one file system it fails
// with EXDEV although both names report one device, so a move that must not
// copy under a lock asks this first.
#pragma once

#include <string>

#include "base/status.h"
#include "fs/beneath_root.h"

namespace fs {

// Whether the open files (or folders) `fd_a` and `fd_b` lie on one mount:
// the same device and, where the kernel tells it (/proc/self/fdinfo), the
// same mount id. Errors: the stat's ("stat: <reason>").
base::StatusOr<bool> onOneMount(int fd_a, int fd_b);

// Whether the name `at` (a link taken as itself) renames into the folder of
// `target_file`: both lie on one mount. False when that cannot be told, as a
// copy staged beside the target is always safe.
bool renamesInto(const OpenedParent& at, const std::string& target_file);

}  // namespace fs
