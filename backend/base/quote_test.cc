#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(QuoteTest, EscapesQuotesBackslashesAndUnprintableCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"/home/u/a b.iso", R"("/home/u/a b.iso")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                                    // é kept
      {"\xe4\xb8\xad\xe6\x96\x87.iso", "\"\xe4\xb8\xad\xe6\x96\x87.iso\""},  // CJK kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                          // emoji kept
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},                        // no-break space
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (Cf)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // U+FFFD itself is printable
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe4\xb8", R"("\xe4\xb8")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(EscapeControlsTest, EscapesControlCharactersOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain /path/a b.iso", "plain /path/a b.iso"},
      {"x\n2099/01/01 00:00:00 FORGED", R"(x\n2099/01/01 00:00:00 FORGED)"},
      {"a\rb\tc\x1b[31md\x7f", R"(a\rb\tc\x1b[31md\x7f)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"\xc2\x85next \xc2\x9b", R"(\u0085next \u009b)"},       // C1 controls
      {"lone \x9b[2J \x85 \xc2", "lone \\x9b[2J \\x85 \xc2"},  // C1 bytes outside UTF-8
      // Everything else stays: quotes, backslashes, other Unicode (its
      // continuation bytes in 0x80..0x9F included), other bad bytes.
      {"\"q\" \\n 中文 \xe2\x80\xa8 \xff\xc3", "\"q\" \\n 中文 \xe2\x80\xa8 \xff\xc3"},
      {"成功: 仓库 \xe4\xb8\x80", "成功: 仓库 \xe4\xb8\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.want;
}

TEST(HexLowerTest, EncodesBytes) {
  EXPECT_EQ(HexLower(""), "");
  EXPECT_EQ(HexLower(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexLower("AZ"), "415a");
}

}  // namespace
}  // namespace base
