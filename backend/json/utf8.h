// UTF-8 decoding shared by the reply writer and the request parser.
//
// Both sides treat malformed input the same way: every byte that does not
// start a well-formed sequence counts as one invalid unit, to be replaced by
// U+FFFD. Well-formed means the shortest form of a scalar value: overlong
// forms, encoded surrogates (U+D800..U+DFFF), values above U+10FFFF and
// truncated sequences are all malformed, and a malformed sequence consumes
// only its first byte (the bytes after it are examined again on their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar when !valid
  size_t width;   // bytes consumed, 1 for an invalid unit
  bool valid;
};

// Decodes the sequence starting at s[0]; s must not be empty.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of a scalar value (surrogates and values above
// U+10FFFF are written as U+FFFD).
void AppendUtf8(char32_t rune, std::string* out);

}  // namespace json
