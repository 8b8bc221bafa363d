/*
 * Turns a record's stored relative path into an absolute path under a root, always checked to stay
 * within it. A path with a backslash has two readings. The literal one wins whenever its name
 * exists. The slashed one is used only when it exists and the caller's check accepts it; otherwise
 * the literal result, error included, is returned. Also rebases an absolute path onto another root
 * and picks a record's display name.
 */
#include "records/record_path.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "fs/repo_path.h"
#include "fs/safe_file.h"

namespace records {
namespace {

// `record_path` with every "/" at both ends gone, joined to `root`; with
// `slashed`, backslashes are read as "/" first.
base::StatusOr<std::string> joinRecordPath(std::string_view root, std::string_view record_path,
                                           bool slashed) {
  std::string p(record_path);
  if (slashed) std::replace(p.begin(), p.end(), '\\', '/');
  // Example: "//a/b.iso/" gives begin 2 and end 8, so substr(2, 7) keeps "a/b.iso".
  const size_t begin = p.find_first_not_of('/');
  // An empty path or one made only of "/" names no file under the root.
  if (begin == std::string::npos) return base::InvalidError("empty repo iso path");
  const size_t end = p.find_last_not_of('/');
  p = p.substr(begin, end - begin + 1);
  std::string joined = base::Join({root, p});
  // Catches readings such as "../x.iso" that join to a place outside the root.
  if (!fs::isPathWithinRoot(root, joined)) return fs::outOfRootError();
  return joined;
}

// Whether anything, a dangling link included, holds the name `path`.
bool nameExists(const std::string& path) {
  struct stat st;
  // lstat, not stat, so a dangling link still holds the name.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

base::StatusOr<std::string> resolveRepoISOAbsPathIf(std::string_view root,
                                                    std::string_view record_path,
                                                    const SlashedReadingCheck& accept_slashed) {
  // Without a backslash there is only one reading, and no name is checked.
  if (record_path.find('\\') == std::string_view::npos) {
    return joinRecordPath(root, record_path, /*slashed=*/false);
  }
  base::StatusOr<std::string> literal = joinRecordPath(root, record_path, /*slashed=*/false);
  if (literal.ok() && nameExists(*literal)) return literal;
  base::StatusOr<std::string> slashed = joinRecordPath(root, record_path, /*slashed=*/true);
  // The caller's check runs last, only for a slashed reading that exists.
  if (slashed.ok() && nameExists(*slashed) && accept_slashed(*slashed)) return slashed;
  return literal;
}

base::StatusOr<std::string> resolveRepoISOAbsPathAs(std::string_view resolved_in,
                                                    std::string_view abs_path,
                                                    std::string_view root) {
  // The path is taken relative to `resolved_in` and rejoined under `root`, then checked again to
  // stay within it.
  ASSIGN_OR_RETURN(std::string rel, base::Rel(resolved_in, abs_path));
  std::string joined = base::Join({root, rel});
  if (!fs::isPathWithinRoot(root, joined)) return fs::outOfRootError();
  return joined;
}

std::string currentRepoISOName(const models::RepoISO& record) {
  // The stored file name wins when it is not blank. Otherwise the last component of Path is used,
  // also trimmed.
  std::string name = base::TrimUnicodeSpace(record.FileName);
  if (!name.empty()) return name;
  return base::TrimUnicodeSpace(base::Base(record.Path));
}

}  // namespace records
