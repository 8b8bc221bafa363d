#include "base/strings.h"

#include <cstddef>

#include "base/utf8.h"

namespace base {
namespace {

bool IsASCIISpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsUnicodeSpace(char32_t c) {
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

// Whether a decoded unit is white space: ASCII or Unicode, well-formed only
// (a malformed unit, an overlong blank among them, is no blank).
bool IsSpace(const DecodedRune& unit) {
  if (!unit.valid) return false;
  return unit.rune < 0x80 ? IsASCIISpace(static_cast<unsigned char>(unit.rune))
                          : IsUnicodeSpace(unit.rune);
}

}  // namespace

std::string TrimASCIISpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsASCIISpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsASCIISpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string_view TrimSpaceAndTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string TrimUnicodeSpace(std::string_view s) {
  // One pass over the decoded units: the text kept runs from the first unit
  // that is no blank to the end of the last one.
  size_t begin = s.size();
  size_t end = s.size();
  for (size_t i = 0; i < s.size();) {
    const DecodedRune unit = DecodeUtf8(s.substr(i));
    if (!IsSpace(unit)) {
      if (begin == s.size()) begin = i;
      end = i + unit.width;
    }
    i += unit.width;
  }
  return std::string(s.substr(begin, end - begin));
}

char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace base
