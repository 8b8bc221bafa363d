#include "normalization/rulebook/text.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace rulebook {
namespace {

TEST(TextTest, LowerCasesByUnicodeSimpleMapping) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ABC-xyz_09.ISO", "abc-xyz_09.iso"},
      {"ÜBUNTU", "übuntu"},
      {"ÀÉÎÕÛ Ÿ", "àéîõû ÿ"},
      {"ĀĂĄ", "āăą"},                // alternating pairs
      {"ΑΒΓ ΣΩ", "αβγ σω"},          // Greek
      {"ДЕБИАН", "дебиан"},          // Cyrillic
      {"\u0130", "i"},               // dotted capital I: simple mapping, one code point
      {"\u212A", "k"},               // Kelvin sign
      {"ＡＢＣ", "ａｂｃ"},          // full-width
      {"\U00010400", "\U00010428"},  // Deseret, four bytes
      {"中文 ß", "中文 ß"},
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},                         // invalid byte
      {"\xe4\xb8", "\uFFFD\uFFFD"},  // truncated sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.want) << c.in;
  }
}

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(base::TrimUnicodeSpace(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(base::TrimUnicodeSpace("\u00a0\u3000x\u2003\u0085"), "x");
  EXPECT_EQ(base::TrimUnicodeSpace("   "), "");
  EXPECT_EQ(base::TrimUnicodeSpace("中"), "中");
  EXPECT_EQ(LowerTrim("  Default-OS-Relocation "), "default-os-relocation");
}

}  // namespace
}  // namespace rulebook
