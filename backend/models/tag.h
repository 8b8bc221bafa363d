// Tag extraction from a file's base name.
#pragma once

#include <string>
#include <string_view>

namespace models {

// Tags of a file's base name (extension included), joined with ",":
// tokens are maximal runs of [A-Za-z0-9_]; all-digit tokens and the
// blacklisted word "iso" (any case) are dropped; every other token is kept as
// written, and a special word ("centos", "ubuntu", any case) followed by an
// all-digit token also yields "<word>-<digits>". Never fails; "" when no token
// remains. Not de-duplicated, not sorted.
std::string ExtractTagsFromFileName(std::string_view base_name);

}  // namespace models
