/*
 * Helpers for moving legacy flat-list rows into repository records: lenient readers of values in a
 * JSON flags object, a whole-second UTC timestamp text, a check that turns a legacy path into one
 * relative to the basic repository root, and the mapping of a legacy row onto a RepoISO.
 */
#include "legacy/legacy_migration.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "models/tag.h"

namespace legacy {

namespace {

// Gives null both for a non-object and for a missing key, so each reader below treats the two
// alike.
const nlohmann::json* FindKey(const nlohmann::json& flags, std::string_view key) {
  if (!flags.is_object()) return nullptr;
  auto it = flags.find(std::string(key));
  return it == flags.end() ? nullptr : &*it;
}

// Whether `rel` names the root itself or climbs out of it.
bool LeavesRoot(std::string_view rel) {
  // For example "", ".", ".." and "../x" leave the root, while "a" and "..x" do not.
  return rel.empty() || rel == "." || rel == ".." || rel.starts_with("../");
}

}  // namespace

bool legacyFlagIsSet(const nlohmann::json& flags, std::string_view key) {
  const nlohmann::json* v = FindKey(flags, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string legacyFlagText(const nlohmann::json& flags, std::string_view key) {
  const nlohmann::json* v = FindKey(flags, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t legacyFlagCount(const nlohmann::json& flags, std::string_view key) {
  const nlohmann::json* v = FindKey(flags, key);
  if (v == nullptr) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // This is checked before is_number_integer, which nlohmann also reports for unsigned values;
  // 18446744073709551615 saturates to 9223372036854775807.
  if (v->is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), kMax));
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    // Truncation is toward zero, so 2.9 gives 2 and -2.9 gives -2; strings, booleans and null fall
    // through to 0.
    const double d = std::trunc(v->get<double>());
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (d >= 9223372036854775808.0) return kMax;
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string legacyFlagTimestamp(const base::Time& t) {
  base::Time utc = base::InUTC(t);
  utc.nanos = 0;
  return base::FormatRFC3339(utc);
}

base::StatusOr<std::string> normalizeLegacyISOPathForRepo(std::string_view basic_root,
                                                          std::string_view legacy_path) {
  std::string path = base::TrimUnicodeSpace(legacy_path);
  if (path.empty()) return base::InvalidError("empty legacy path");
  std::replace(path.begin(), path.end(), '\\', '/');
  path = base::Clean(path);

  if (base::IsAbs(path)) {
    base::StatusOr<std::string> rel = base::Rel(basic_root, path);
    // With basic_root "/repo", "/repo/a/b.iso" gives "a/b.iso", while "/repo" (Rel gives ".") and
    // "/other/x" (Rel gives "../other/x") are refused.
    if (!rel.ok() || LeavesRoot(base::Clean(*rel))) {
      return base::InvalidError("legacy absolute path out of basic repo root");
    }
    return base::Clean(*rel);
  }

  // A relative path is kept after stripping "./" and any leading or trailing slashes; a\b.iso
  // becomes a/b.iso, while a/../.. cleans to ".." and is refused.
  std::string_view rel = path;
  if (rel.starts_with("./")) rel.remove_prefix(2);
  while (rel.starts_with('/')) rel.remove_prefix(1);
  while (rel.ends_with('/')) rel.remove_suffix(1);
  if (LeavesRoot(rel)) return base::InvalidError("invalid legacy relative path");
  return std::string(rel);
}

models::RepoISO buildRepoISOFromLegacy(const legacy::ISOs& legacy, const std::string& rel_path) {
  models::RepoISO record;
  record.UUID = legacy.UUID;
  record.FileName = base::TrimUnicodeSpace(legacy.FileName);
  // A blank file name falls back to the last element of the relative path, and blank tags fall
  // back to tags taken from the file name.
  if (record.FileName.empty()) record.FileName = base::Base(rel_path);
  record.Path = rel_path;
  record.MountPath = legacy.MountPath;
  record.MD5 = legacy.MD5;
  record.Tags = base::TrimUnicodeSpace(legacy.Tags);
  if (record.Tags.empty()) record.Tags = models::ExtractTagsFromFileName(record.FileName);
  record.IsMounted = legacy.IsMounted;
  // The legacy row has no size, so the record gets the unknown-size marker.
  record.SizeBytes = models::UnknownRepoISOSizeBytes;
  return record;
}

}  // namespace legacy
