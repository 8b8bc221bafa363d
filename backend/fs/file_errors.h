// Error values for failed system calls on files, written the way the rest of
// the service prints file-system errors: "<op> <path>: <reason>" with the
// reason in lower case ("open /r/a.iso: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace fs {

// The kind an errno value maps to: ENOENT kNotFound, EEXIST kConflict,
// EACCES/EPERM kPermission, everything else kIO.
base::ErrorKind errnoKind(int err);

// "<op> <path>: <reason>" with the kind of errnoKind(err).
base::Status pathError(std::string_view op, std::string_view path, int err);

// "<op> <from> <to>: <reason>" for two-path calls (rename, link).
base::Status linkError(std::string_view op, std::string_view from, std::string_view to, int err);

}  // namespace fs
