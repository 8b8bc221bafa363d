// White-space trimming for the path and name rules of repositories.
#pragma once

#include <string>
#include <string_view>

namespace repository {

// `s` without leading and trailing white space: the ASCII blanks (space, \t,
// \n, \v, \f, \r) and the Unicode space characters encoded in UTF-8 (U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trimSpace(std::string_view s);

}  // namespace repository
