/*
 * Trims leading and trailing white space from a UTF-8 string: the six ASCII space characters and
 * the Unicode spaces IsUnicodeSpace lists, decoded from their two- or three-byte forms. On each
 * side, the first bytes that do not form such a character stop the trim.
 */
#include "repository/trim_space.h"

#include <cstddef>
#include <cstdint>

namespace repository {
namespace {

bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character that starts at s[i], 0 when none.
size_t SpaceAt(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (IsAsciiSpace(c)) return 1;
  // Lead byte 0xC2 covers U+0080 to U+00BF; for C2 A0 the low six bits give 0x20, and 0x80 | 0x20
  // = 0xA0, a space, so 2.
  if (c == 0xC2 && i + 1 < s.size()) {
    uint32_t cp = static_cast<unsigned char>(s[i + 1]) & 0x3F;
    if ((static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 && IsUnicodeSpace(0x80 | cp)) {
      return 2;
    }
    return 0;
  }
  // Leads E1 to E3 cover U+1000 to U+3FFF, where every listed three-byte space lies; E3 80 80
  // decodes to 0x3000.
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
    const unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
    const unsigned char b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const uint32_t cp = ((c & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    return IsUnicodeSpace(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends just before s[end], 0 when none.
size_t SpaceBefore(std::string_view s, size_t end) {
  // Steps back over continuation bytes to the lead byte, and counts a space only when the
  // character starting there ends exactly at `end`.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    const size_t start = end - len;
    const unsigned char c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // still inside the character
    return SpaceAt(s, start) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = SpaceBefore(s, end);
    // Keeps the trailing scan from taking bytes before `begin`.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace repository
