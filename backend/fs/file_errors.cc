#include "fs/file_errors.h"

#include <cerrno>
#include <cstring>

#include "base/system_text.h"
#include "fs/path_fault.h"

namespace fs {

base::ErrorKind errnoKind(int err) {
  switch (err) {
    case ENOENT:
      return base::ErrorKind::kNotFound;
    case EEXIST:
      return base::ErrorKind::kConflict;
    case EACCES:
    case EPERM:
      return base::ErrorKind::kPermission;
    default:
      return base::ErrorKind::kIO;
  }
}

base::Status pathError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += base::ErrnoText(err);
  return withPathFaultDetail(base::Status(errnoKind(err), std::move(message)), err);
}

base::Status linkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  std::string message(op);
  message += ' ';
  message += from;
  message += ' ';
  message += to;
  message += ": ";
  message += base::ErrnoText(err);
  return withPathFaultDetail(base::Status(errnoKind(err), std::move(message)), err);
}

}  // namespace fs
