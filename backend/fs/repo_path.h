// The lexical path rules of repository locations: the normalizers of a stored
// root path, a browse directory and an external device name, and the
// containment test every root check uses. Nothing here touches the file
// system; symbolic links are not resolved (see fs/safe_file.h for the
// checks that do resolve them).
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace fs {

// The path made absolute against the working directory and cleaned. Fails
// (kIO, "getwd: <reason>") only when a relative path meets a working
// directory that cannot be determined.
base::StatusOr<std::string> absolutePath(std::string_view path);

// True when `target` is `root` or lies below it, lexically: both are made
// absolute (false when that fails), the relative path from root to target is
// computed (false when that fails), and "." is inside while an empty result or
// one beginning with ".." is outside (so "/a/..x" is outside "/a").
bool isPathWithinRoot(std::string_view root, std::string_view target);

// A stored or requested repository root, relative to its storage root:
// backslashes become "/", surrounding white space goes; "/" stays "/" (the
// storage root itself); otherwise one leading "/" goes and the rest is cleaned.
// Errors (kInvalid): "path traversal is not allowed" for ".." or "../...";
// for an empty value (or one that cleans to "."), "root_path required, use
// '/' for storage root" unless `allow_empty`, in which case the result is "".
base::StatusOr<std::string> normalizeRepoRootPath(std::string_view value, bool allow_empty);

// A directory to browse below a storage root: as normalizeRepoRootPath with
// empty allowed, but the storage root is always "" (a lone "/" gives "").
base::StatusOr<std::string> normalizeBrowseRelativePath(std::string_view value);

// The name of a device directory under the media root. Errors (kInvalid):
// "external_device_name required" (empty after trimming), "path separator is
// not allowed" (any "/" or backslash), "invalid device name" ("." or ".."),
// "device is not selectable" (exactly "RemoteFS").
base::StatusOr<std::string> normalizeExternalDeviceName(std::string_view value);

}  // namespace fs
