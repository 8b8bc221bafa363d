// Text helpers of rule book matching: lower-casing of UTF-8 text by Unicode
// rules (white space is trimmed with base::TrimUnicodeSpace).
#pragma once

#include <string>
#include <string_view>

namespace rulebook {

// Lower-cases UTF-8 text code point by code point with the simple lower-case
// mapping of the Unicode character database ("ÜBUNTU" -> "übuntu",
// "İ" -> "i", the Kelvin sign -> "k"). The mapping is a table compiled into
// the program (text.cc), so the result does not depend on the
// process locale. Bytes that are not valid UTF-8 become U+FFFD.
std::string ToLower(std::string_view s);

// ToLower(base::TrimUnicodeSpace(s)): how names, versions and keywords are
// compared.
std::string LowerTrim(std::string_view s);

}  // namespace rulebook
