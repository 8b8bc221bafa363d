// The failures of a file-system call that come from the path a request gave,
// not from the server: a name longer than the file system takes, and a loop
// of symbolic links. pathError and linkError (fs/file_errors.h) mark them
// with an error detail, so that a route can answer them as bad input however
// many stages wrapped them.
#pragma once

#include "base/status.h"

namespace fs {

// The error carrying the detail its errno calls for (ENAMETOOLONG, ELOOP);
// any other errno leaves it as it is.
base::Status withPathFaultDetail(base::Status status, int err);

// Whether the error came from ENAMETOOLONG.
bool isNameTooLong(const base::Status& status);

// Whether the error came from ELOOP.
bool isLinkLoop(const base::Status& status);

}  // namespace fs
