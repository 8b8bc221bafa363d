// User paths of the home-root endpoints: a path relative to the home root, an
// absolute path below it, or a "file://" URL of one.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace fs {

struct InternalSourcePath {
  std::string rel;  // relative to the home root, "/"-separated, never "" or "."
  std::string abs;  // absolute and clean, below the home root
};

// Resolves a user path under the home root (settings HomeRoot()), lexically:
//  1. trimmed; empty: "empty path".
//  2. beginning with "file://" in any case: when it parses as a URL
//     (fs/file_url.h) with a path that is not blank, the decoded path
//     replaces the text (a host is ignored); otherwise a lower-case "file://"
//     prefix is cut off ("file://a.iso" is "a.iso"), any other case stays.
//  3. backslashes become "/", cleaned.
//  4. absolute: outside the home root, "absolute path out of internal root";
//     the home root itself, "invalid relative path".
//  5. relative: trimmed of "/" at both ends; empty, ".", ".." or "../...":
//     "invalid relative path"; joined to the home root and not within it
//     ("..x.iso"): "path out of internal root".
// All errors are kInvalid. The file system is not consulted; callers check
// the file itself (fs/safe_file.h).
base::StatusOr<InternalSourcePath> resolveInternalSourcePath(std::string_view raw);

}  // namespace fs
