/*
 * Creates a directory after recursively creating its parent, stopping at the root, where Dir
 * returns the path unchanged.
 */
#include "fs/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/path.h"
#include "fs/file_errors.h"

namespace fs {

base::Status makeDirAll(std::string_view path, mode_t mode) {
  const std::string p = base::Clean(path);
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory.
  if (stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Status::Ok();
    return pathError("mkdir", p, ENOTDIR);
  }
  const std::string parent = base::Dir(p);
  if (parent != p) RETURN_IF_ERROR(makeDirAll(parent, mode));
  if (mkdir(p.c_str(), mode) != 0) {
    const int err = errno;
    // Another operation may have created it meanwhile.
    if (err == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return base::Status::Ok();
    }
    return pathError("mkdir", p, err);
  }
  return base::Status::Ok();
}

}  // namespace fs
