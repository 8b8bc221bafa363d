/*
 * Turns arbitrary bytes into printable text. Quote walks the input one decoded UTF-8 unit at a
 * time, keeps printable characters, and escapes the rest through AppendEscapedRune, which uses
 * either a one-letter escape or a fixed-width hex form. EscapeControls uses the same escaper but
 * only for control characters and stray C1 bytes. HexLower writes each byte as two digits.
 */
#include "base/quote.h"

#include <cstdint>

#include "base/printable_runes.h"
#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the low `digits` nibbles, most significant first; for v=0x85 and digits=4, the shifts 12,
// 8, 4 and 0 give "0085".
void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHexDigits[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string* out, char32_t r) {
  switch (r) {
    case '\a':
      *out += "\\a";
      return;
    case '\b':
      *out += "\\b";
      return;
    case '\f':
      *out += "\\f";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\v':
      *out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    *out += "\\x";
    AppendHex(out, static_cast<uint32_t>(r), 2);
  } else if (r < 0x10000) {
    *out += "\\u";
    AppendHex(out, static_cast<uint32_t>(r), 4);
  } else {
    *out += "\\U";
    AppendHex(out, static_cast<uint32_t>(r), 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeUtf8(s.substr(i));
    // Only the first byte of an invalid unit is escaped here, and i then moves on by d.width.
    if (!d.valid) {
      out += "\\x";
      AppendHex(&out, static_cast<unsigned char>(s[i]), 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (IsPrintableRune(d.rune)) {
      // The original bytes are copied as they are, not re-encoded from the rune.
      out.append(s.substr(i, d.width));
    } else {
      AppendEscapedRune(&out, d.rune);
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  // The printable ASCII head is copied as it is; decoding starts at the
  // first other byte, which begins a character.
  size_t i = 0;
  while (i < s.size() && s[i] >= 0x20 && s[i] < 0x7F) ++i;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    const DecodedRune d = DecodeUtf8(s.substr(i));
    const auto b = static_cast<unsigned char>(s[i]);
    // Valid C0, DEL and C1 code points are escaped the way Quote escapes them.
    if (d.valid && (d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F))) {
      AppendEscapedRune(&out, d.rune);
    } else if (!d.valid && b >= 0x80 && b <= 0x9F) {
      out += "\\x";
      AppendHex(&out, b, 2);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

}  // namespace base
