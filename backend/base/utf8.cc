/*
 * Decodes one UTF-8 sequence and encodes one code point. DecodeUtf8 takes the length from the lead
 * byte and checks the second byte against a range narrowed for that lead. This rejects overlong,
 * surrogate and too-large forms. It then requires continuation bytes for the rest, and any failure
 * becomes one invalid byte. AppendUtf8 replaces or drops non-scalar values, then writes 1 to 4
 * bytes by magnitude.
 */
#include "base/utf8.h"

namespace base {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool IsScalar(char32_t rune) { return rune <= 0x10FFFF && (rune < 0xD800 || rune > 0xDFFF); }

constexpr DecodedRune kInvalid{kReplacementChar, 1, false};

}  // namespace

DecodedRune DecodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};

  // Length and the allowed range of the second byte for each lead byte; the
  // narrowed ranges exclude overlong forms, surrogates and values > U+10FFFF.
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t rune;
  // 0xC0 and 0xC1 are excluded since they can only start overlong two-byte forms. 0x80–0xBF and
  // 0xF5 and above fall to the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    rune = b0 & 0x0F;
    // Example: E0 followed by 9F would give at most U+07FF in three bytes, an overlong form. ED
    // followed by A0 or more would give U+D800..U+DFFF. F0 below 90 is overlong, and F4 above 8F
    // exceeds U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // The length check comes before any index past s[0], so a truncated sequence is one invalid
  // byte.
  if (s.size() < len) return kInvalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  rune = (rune << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, len, true};
}

void AppendUtf8(char32_t rune, std::string* out, NonScalar non_scalar) {
  if (!IsScalar(rune)) {
    if (non_scalar == NonScalar::kDrop) return;
    rune = kReplacementChar;
  }
  if (rune < 0x80) {
    out->push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

}  // namespace base
