// The loops the body decoder reads the chunks nearly every chunked body has
// with (body_decoder.cc): chunk-size lines of one form, and runs of tiny and
// one-byte chunks, which a body may hold a million of, so that each costs a few
// instructions. Linear in the bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace web::internal {

// The value of each byte as a hex digit, kNotHex for a byte that is not one.
inline constexpr uint8_t kNotHex = 0xff;
inline constexpr auto kHexValue = [] {
  std::array<uint8_t, 256> table{};
  for (size_t c = 0; c < table.size(); ++c) {
    table[c] = kNotHex;
    if (c >= '0' && c <= '9') table[c] = static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') table[c] = static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') table[c] = static_cast<uint8_t>(c - 'A' + 10);
  }
  return table;
}();

// Whether the two bytes at `p` are CRLF, looked at in one load.
inline bool IsCrlf(const char* p) {
  static constexpr char kCrlf[2] = {'\r', '\n'};
  return std::memcmp(p, kCrlf, 2) == 0;
}

// The longest line PlainChunkLine reads: CRLF, 16 digits, CRLF.
inline constexpr size_t kLongestPlainLine = 20;

// TinyChunks may write up to this many bytes past what it gathers.
inline constexpr size_t kTinySlack = 16;

// The line of a plain chunk at `p` ([CRLF] when `crlf_first`, then up to 16
// hex digits, the first not a zero, then CRLF): sets *size and answers
// where the chunk's data begins, or nullptr when the line there is not of
// that form or not whole. kNearEnd: whether each read is to be checked
// against `end`; the caller leaves them unchecked only when at least
// kLongestPlainLine bytes are there, as they nearly always are.
template <bool kNearEnd>
const char* PlainChunkLine(const char* p, const char* end, bool crlf_first, uint64_t* size) {
  if (crlf_first) {
    if ((kNearEnd && end - p < 2) || !IsCrlf(p)) return nullptr;
    p += 2;
  }
  if (kNearEnd && p == end) return nullptr;
  uint64_t value = kHexValue[static_cast<unsigned char>(*p)];
  if (value == 0 || value == kNotHex) return nullptr;
  ++p;
  // 15 more digits at most: a 17th is left to the general checks.
  const char* const digits_end = kNearEnd ? p + std::min<ptrdiff_t>(end - p, 15) : p + 15;
  for (; p < digits_end; ++p) {
    const uint8_t digit = kHexValue[static_cast<unsigned char>(*p)];
    if (digit == kNotHex) break;
    value = value * 16 + digit;
  }
  if ((kNearEnd && end - p < 2) || !IsCrlf(p)) return nullptr;
  *size = value;
  return p + 2;
}

// The chunks of a run of "CRLF <one hex digit but 0> CRLF <data>" at `p`,
// as many as are whole before `end` and fit in `room` bytes: their data goes
// to `out` (*gathered bytes; up to kTinySlack bytes past them may be written
// too) and the answer is where the run stops, at the CRLF that ends the last
// chunk's data. Any other chunk, the last one included, stops the run.
const char* TinyChunks(const char* p, const char* end, size_t room, char* out, size_t* gathered);

}  // namespace web::internal
