// A rule book's name and version: the books the service knows by name, and
// the patterns a name and a version must match before they name a file.
#pragma once

#include <string>
#include <string_view>

namespace normalization {

inline constexpr char kNoopBookName[] = "noop";
inline constexpr char kDefaultBookVersion[] = "v1";
inline constexpr char kDefaultOSRelocationBookName[] = "default-os-relocation";

// Whole-text matches of "^[a-z0-9][a-z0-9-]*$" and "^v[0-9]+$" (RE2),
// applied to text that is already lower-cased and trimmed.
bool IsSafeBookName(std::string_view name);
bool IsBookVersion(std::string_view version);

// A book name and version.
struct RuleBookSpec {
  std::string Name;
  std::string Version;
};

}  // namespace normalization
