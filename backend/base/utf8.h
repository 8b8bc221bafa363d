// The one UTF-8 codec of the service: decoding one code point and encoding
// one, for quoting, log escaping, JSON text, case mapping and target paths.
//
// Well-formed means the shortest form of a Unicode scalar value. Overlong
// forms, encoded surrogates (U+D800..U+DFFF), values above U+10FFFF, stray
// continuation bytes and truncated sequences are all malformed, and a
// malformed sequence counts as one invalid unit of one byte: the bytes after
// it are examined again on their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar when !valid
  size_t width;   // bytes consumed: the sequence's length, 1 for an invalid unit
  bool valid;
};

// Decodes the sequence at the start of `s`, which must not be empty.
DecodedRune DecodeUtf8(std::string_view s);

// What AppendUtf8 does with a code point that is not a scalar value (a
// surrogate or a value above U+10FFFF).
enum class NonScalar {
  kReplace,  // writes U+FFFD in its place
  kDrop,     // writes nothing
};

// Appends the UTF-8 encoding of `rune`; a non-scalar one as `non_scalar` says.
void AppendUtf8(char32_t rune, std::string* out, NonScalar non_scalar = NonScalar::kReplace);

}  // namespace base
