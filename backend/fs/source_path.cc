/*
 * Turns a user path, a file URL or a backslash spelling into a relative and an absolute path under
 * the home root, purely lexically. Absolute input must already lie within the home root and is
 * rewritten relative to it. Relative input is trimmed of slashes and joined to the home root. Both
 * branches reject results that name the root itself or climb above it.
 */
#include "fs/source_path.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/path.h"
#include "base/strings.h"
#include "fs/file_url.h"
#include "fs/repo_path.h"
#include "settings/settings.h"

namespace fs {
namespace {

bool HasFilePrefixAnyCase(std::string_view s) { return base::HasPrefixFoldASCII(s, "file://"); }

// rel arrives cleaned, so a leading "../" is the only form left that climbs above the base.
bool IsInvalidRelative(std::string_view rel) {
  return rel.empty() || rel == "." || rel == ".." || rel.substr(0, 3) == "../";
}

std::string TrimSlashes(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && s[begin] == '/') ++begin;
  while (end > begin && s[end - 1] == '/') --end;
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

base::StatusOr<InternalSourcePath> resolveInternalSourcePath(std::string_view raw) {
  std::string text = base::TrimUnicodeSpace(raw);
  if (text.empty()) return base::InvalidError("empty path");

  if (HasFilePrefixAnyCase(text)) {
    std::optional<std::string> path = parseFileURLPath(text);
    if (path && !base::TrimUnicodeSpace(*path).empty()) {
      text = *path;
    } else if (text.rfind("file://", 0) == 0) {
      text.erase(0, 7);
    }
  }

  // Backslashes become separators before cleaning, so "a\..\b.iso" cleans to "b.iso".
  std::replace(text.begin(), text.end(), '\\', '/');
  const std::string cleaned = base::Clean(text);
  const std::string home = settings::Get().HomeRoot();

  if (base::IsAbs(cleaned)) {
    if (!isPathWithinRoot(home, cleaned)) {
      return base::InvalidError("absolute path out of internal root");
    }
    auto rel = base::Rel(home, cleaned);
    if (!rel.ok()) return base::InvalidError("invalid relative path");
    const std::string rel_clean = base::Clean(*rel);
    if (IsInvalidRelative(rel_clean)) return base::InvalidError("invalid relative path");
    return InternalSourcePath{rel_clean, cleaned};
  }

  const std::string rel = TrimSlashes(base::Clean(cleaned));
  if (IsInvalidRelative(rel)) return base::InvalidError("invalid relative path");
  std::string abs = base::Join({home, rel});
  if (!isPathWithinRoot(home, abs)) return base::InvalidError("path out of internal root");
  return InternalSourcePath{rel, std::move(abs)};
}

}  // namespace fs
