// Text helpers shared by every layer: trimming (named after what is
// trimmed), ASCII case folding and case-insensitive comparison.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `s` without leading and trailing ASCII white space: space, \t, \n, \v, \f
// and \r. Other bytes, UTF-8 spaces among them, stay.
std::string TrimASCIISpace(std::string_view s);

// `s` without leading and trailing spaces and tabs, the blanks of HTTP
// header values; line breaks and every other byte stay. A view into `s`.
std::string_view TrimSpaceAndTab(std::string_view s);

// `s` without leading and trailing white space: the ASCII white space of
// TrimASCIISpace and the Unicode space characters encoded in UTF-8 (U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string TrimUnicodeSpace(std::string_view s);

// `c` lower-cased when it is an ASCII capital letter; every other byte
// (UTF-8 included) stays. Independent of the process locale.
char ToLowerASCII(char c);

// Every ASCII capital letter of `s` lower-cased; every other byte stays.
std::string ToLowerASCII(std::string_view s);

// The value of a hexadecimal digit (either case); -1 for any other byte.
int HexDigitValue(char c);

// Whether `a` and `b` are equal once their ASCII letters are lower-cased.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Whether `s` starts with `prefix`, ASCII letters compared without case.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

}  // namespace base
