/*
 * Turns an errno value into a status whose kind comes from errnoKind and whose message is the
 * operation, one or two paths and the lower-cased system text. withPathFaultDetail then marks
 * name-too-long and link-loop errors.
 */
#include "fs/file_errors.h"

#include <cerrno>
#include <cstring>

#include "fs/path_fault.h"

namespace fs {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be `buf`.
  std::string text = strerror_r(err, buf, sizeof(buf));
  // Only the first letter is lowered, and only when the second is not a capital too, so a text
  // opening with an acronym keeps it while "No such file" becomes "no such file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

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
  message += errnoText(err);
  return withPathFaultDetail(base::Status(errnoKind(err), std::move(message)), err);
}

base::Status linkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  std::string message(op);
  message += ' ';
  message += from;
  message += ' ';
  message += to;
  message += ": ";
  message += errnoText(err);
  return withPathFaultDetail(base::Status(errnoKind(err), std::move(message)), err);
}

}  // namespace fs
