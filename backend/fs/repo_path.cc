/*
 * Normalizes user-given paths by string rules only: backslashes become slashes, Unicode white
 * space is trimmed, NUL bytes are refused and base::Clean resolves "." and "..".
 * normalizeBrowseRelativePath builds on normalizeRepoRootPath, and isPathWithinRoot compares the
 * absolute forms through base::Rel.
 */
#include "fs/repo_path.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "base/path.h"
#include "base/strings.h"
#include "base/system_text.h"
#include "fs/file_errors.h"

namespace fs {
namespace {

std::string SlashesAndTrim(std::string_view value) {
  std::string s(value);
  std::replace(s.begin(), s.end(), '\\', '/');
  return base::TrimUnicodeSpace(s);
}

// A NUL byte ends a name at the system calls, which would then act on a
// shorter path than the one checked here.
bool HasNUL(std::string_view value) { return value.find('\0') != std::string_view::npos; }

base::Status NULRefused() { return base::InvalidError("NUL byte is not allowed"); }

bool IsTraversal(std::string_view cleaned) {
  // Checked after cleaning, so "a/../../b" cleans to "../b" and is caught, while "..a" is a plain
  // name.
  return cleaned == ".." || cleaned.substr(0, 3) == "../";
}

}  // namespace

base::StatusOr<std::string> absolutePath(std::string_view path) {
  if (base::IsAbs(path)) return base::Clean(path);
  std::string cwd(PATH_MAX, '\0');
  if (getcwd(cwd.data(), cwd.size()) == nullptr) {
    return base::Status(errnoKind(errno), "getwd: " + base::ErrnoText(errno));
  }
  // getcwd writes a terminated string into the PATH_MAX buffer; the string is cut to that length.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return base::Join({cwd, path});
}

bool isPathWithinRoot(std::string_view root, std::string_view target) {
  if (HasNUL(root) || HasNUL(target)) return false;
  auto abs_root = absolutePath(root);
  auto abs_target = absolutePath(target);
  if (!abs_root.ok() || !abs_target.ok()) return false;
  auto rel = base::Rel(*abs_root, *abs_target);
  if (!rel.ok()) return false;
  if (*rel == ".") return true;
  // A prefix test, so a relative path such as "..x" also counts as outside.
  if (rel->empty() || rel->rfind("..", 0) == 0) return false;
  return true;
}

base::StatusOr<std::string> normalizeRepoRootPath(std::string_view value, bool allow_empty) {
  if (HasNUL(value)) return NULRefused();
  std::string s = SlashesAndTrim(value);
  if (s == "/") return std::string("/");
  if (!s.empty()) {
    // Only one leading slash is removed; for "//" the rest "/" cleans to "/", which
    // normalizeBrowseRelativePath maps to "".
    if (s[0] == '/') s.erase(0, 1);
    std::string cleaned = base::Clean(s);
    // A value that cleans to ".", such as "./", falls through to the empty case.
    if (cleaned != ".") {
      if (IsTraversal(cleaned)) return base::InvalidError("path traversal is not allowed");
      return cleaned;
    }
  }
  if (allow_empty) return std::string();
  return base::InvalidError("root_path required, use '/' for storage root");
}

base::StatusOr<std::string> normalizeBrowseRelativePath(std::string_view value) {
  // Trimmed here as well, so " / " is the storage root before normalizeRepoRootPath sees it.
  std::string s = SlashesAndTrim(value);
  if (s == "/") return std::string();
  base::StatusOr<std::string> rel = normalizeRepoRootPath(s, /*allow_empty=*/true);
  // "//" or "//." clean to "/" too: still the storage root, which is "" here.
  if (rel.ok() && *rel == "/") return std::string();
  return rel;
}

base::StatusOr<std::string> normalizeExternalDeviceName(std::string_view value) {
  if (HasNUL(value)) return NULRefused();
  std::string s = SlashesAndTrim(value);
  if (s.empty()) return base::InvalidError("external_device_name required");
  // Backslashes are already slashes at this point, so both separators are refused here.
  if (s.find('/') != std::string::npos) return base::InvalidError("path separator is not allowed");
  std::string cleaned = base::Clean(s);
  if (cleaned == "." || cleaned == "..") return base::InvalidError("invalid device name");
  if (cleaned == "RemoteFS") return base::InvalidError("device is not selectable");
  return cleaned;
}

}  // namespace fs
