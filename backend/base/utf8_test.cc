/*
 * Table-tests DecodeUtf8 at the boundary values of each sequence length and on truncated,
 * overlong, surrogate, out-of-range and stray bytes. It also tests AppendUtf8 in both NonScalar
 * modes, and a last test encodes and decodes every scalar value. Every malformed input must come
 * back as U+FFFD, width 1, invalid, whatever follows it.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace base {
namespace {

// One decoding case: the input bytes, and the rune, width and validity expected from the first
// sequence.
struct DecodeCase {
  const char* label;
  std::string bytes;
  char32_t rune;
  size_t width;
  bool valid;
};

TEST(DecodeUtf8Test, DecodesTheFirstSequenceOrOneInvalidByte) {
  // Trace of "two bytes": C3 keeps 0x03, and (0x03 << 6) | (0xBC & 0x3F) = 0xFC, with width 2. "E0
  // 9F BF" fails because E0 requires a second byte of at least A0.
  const DecodeCase cases[] = {
      {"ASCII", "a", U'a', 1, true},
      {"NUL", std::string(1, '\0'), 0, 1, true},
      {"DEL", "\x7F", 0x7F, 1, true},
      {"two bytes, lowest", "\xC2\x80", 0x80, 2, true},
      {"two bytes", "\xC3\xBC", 0xFC, 2, true},
      {"two bytes, highest", "\xDF\xBF", 0x7FF, 2, true},
      {"three bytes, lowest", "\xE0\xA0\x80", 0x800, 3, true},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true},
      {"three bytes, below the surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
      {"three bytes, above the surrogates", "\xEE\x80\x80", 0xE000, 3, true},
      {"three bytes, highest", "\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 0x10000, 4, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"four bytes, highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"only the first sequence", "\xC3\xBCx", 0xFC, 2, true},
      {"truncated two", "\xC3", kReplacementChar, 1, false},
      {"truncated three", "\xE2\x82", kReplacementChar, 1, false},
      {"truncated four", "\xF0\x9F\x98", kReplacementChar, 1, false},
      {"lead followed by ASCII", "\xE2x\xAC", kReplacementChar, 1, false},
      {"third byte not a continuation", "\xE2\x82x", kReplacementChar, 1, false},
      {"fourth byte not a continuation", "\xF0\x9F\x98x", kReplacementChar, 1, false},
      {"overlong two (C0)", "\xC0\xAF", kReplacementChar, 1, false},
      {"overlong two (C1)", "\xC1\xBF", kReplacementChar, 1, false},
      {"overlong three", "\xE0\x80\xAF", kReplacementChar, 1, false},
      {"overlong three, highest", "\xE0\x9F\xBF", kReplacementChar, 1, false},
      {"overlong four", "\xF0\x80\x80\xAF", kReplacementChar, 1, false},
      {"overlong four, highest", "\xF0\x8F\xBF\xBF", kReplacementChar, 1, false},
      {"high surrogate", "\xED\xA0\x80", kReplacementChar, 1, false},
      {"low surrogate", "\xED\xBF\xBF", kReplacementChar, 1, false},
      {"above U+10FFFF (F4)", "\xF4\x90\x80\x80", kReplacementChar, 1, false},
      {"above U+10FFFF (F5)", "\xF5\x80\x80\x80", kReplacementChar, 1, false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", kReplacementChar, 1, false},
      {"FF", "\xFF", kReplacementChar, 1, false},
      {"stray continuation", "\x80", kReplacementChar, 1, false},
      {"stray continuation, highest", "\xBF\xBF", kReplacementChar, 1, false},
  };
  for (const DecodeCase& c : cases) {
    // Attaches the label to any failure inside the loop so the failing row can be found.
    SCOPED_TRACE(c.label);
    const DecodedRune d = DecodeUtf8(c.bytes);
    // Cast to uint32_t so gtest prints numbers rather than raw char32_t values.
    EXPECT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(c.rune));
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.valid, c.valid);
  }
}

struct EncodeCase {
  char32_t rune;
  std::string replaced;  // with NonScalar::kReplace
  std::string dropped;   // with NonScalar::kDrop
};

TEST(AppendUtf8Test, WritesScalarsAndReplacesOrDropsTheRest) {
  // The UTF-8 encoding of U+FFFD, expected wherever kReplace meets a non-scalar.
  const std::string fffd = "\xEF\xBF\xBD";
  const EncodeCase cases[] = {
      {U'a', "a", "a"},
      {0, std::string(1, '\0'), std::string(1, '\0')},
      {0x7F, "\x7F", "\x7F"},
      {0x80, "\xC2\x80", "\xC2\x80"},
      {0x7FF, "\xDF\xBF", "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {0xD800, fffd, ""},
      {0xDFFF, fffd, ""},
      {0xE000, "\xEE\x80\x80", "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {0x110000, fffd, ""},
      {0xFFFFFFFF, fffd, ""},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.rune));
    // The "<" prefix checks that the call appends to existing content and, with kDrop, leaves it
    // untouched.
    std::string replaced = "<";
    AppendUtf8(c.rune, &replaced);
    EXPECT_EQ(replaced, "<" + c.replaced);
    std::string dropped = "<";
    AppendUtf8(c.rune, &dropped, NonScalar::kDrop);
    EXPECT_EQ(dropped, "<" + c.dropped);
  }
}

TEST(Utf8RoundTripTest, EveryScalarValueDecodesToItself) {
  // About 1.1 million values. ASSERT stops at the first failure instead of reporting every later
  // one.
  for (char32_t rune = 0; rune <= 0x10FFFF; ++rune) {
    // Surrogates are skipped because they encode as U+FFFD, which would not decode back to
    // themselves.
    if (rune >= 0xD800 && rune <= 0xDFFF) continue;
    std::string bytes;
    AppendUtf8(rune, &bytes);
    const DecodedRune d = DecodeUtf8(bytes);
    ASSERT_TRUE(d.valid) << static_cast<uint32_t>(rune);
    ASSERT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(rune));
    // The width must cover the whole encoding, so no bytes are left after one decode.
    ASSERT_EQ(d.width, bytes.size());
  }
}

}  // namespace
}  // namespace base
