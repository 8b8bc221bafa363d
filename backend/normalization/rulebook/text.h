// Text helpers of rule book matching: white-space trimming and lower-casing
// of UTF-8 text by Unicode rules.
#pragma once

#include <string>
#include <string_view>

namespace rulebook {

// Removes Unicode white space (ASCII blanks, tabs and line breaks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// from both ends.
std::string_view TrimSpace(std::string_view s);

// Lower-cases UTF-8 text code point by code point with the simple lower-case
// mapping of the Unicode character database ("ÜBUNTU" -> "übuntu",
// "İ" -> "i", the Kelvin sign -> "k"). The mapping is a table compiled into
// the program (text.cc), so the result does not depend on the
// process locale. Bytes that are not valid UTF-8 become U+FFFD.
std::string ToLower(std::string_view s);

// ToLower(TrimSpace(s)): how names, versions and keywords are compared.
std::string LowerTrim(std::string_view s);

}  // namespace rulebook
