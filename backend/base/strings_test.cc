#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace base {
namespace {

TEST(TrimUnicodeSpace, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fa\n", "a"},
      {"\u00a0a\u3000", "a"},
      {"\u2000\u200a x \u2028\u2029\u202f\u205f\u1680\u0085", "x"},
      {"\u00a0\u3000x\u2003\u0085", "x"},
      {"\u00e9", "\u00e9"},  // a letter, not a blank
      {"a\u00a0", "a"},
      {"\u4e2d\u00a0", "\u4e2d"},
      {"\u4e2d", "\u4e2d"},
      {"   ", ""},
      {"\xC2", "\xC2"},          // a cut sequence is no blank
      {"\xE2\x80", "\xE2\x80"},  // nor is a shorter one
      {" \x80 ", "\x80"},        // a stray continuation byte stays
      // Malformed forms of blanks are no blanks: overlong ones of U+0020 and
      // U+00A0, a lead byte before a blank, continuation bytes after one.
      {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},
      {"\xE0\x82\xA0x", "\xE0\x82\xA0x"},
      {"x\xF0\xE2\x80\x80", "x\xF0"},
      {"\xE2\x80\x80\x80", "\x80"},
      {"x\u00a0\x80", "x\u00a0\x80"},
      {"x\u3000\x80\x80", "x\u3000\x80\x80"},
      {"\xE2\xE2\x80\x80x", "\xE2\xE2\x80\x80x"},
      {"\u00a0\xC2\u00a0", "\xC2"},
      // Neighbours of the blanks are letters or marks that stay.
      {"\u0084x\u0086", "\u0084x\u0086"},
      {"\u009fx\u00a1", "\u009fx\u00a1"},
      {"\u1681x\u167f", "\u1681x\u167f"},
      {"\u1fffx\u200b", "\u1fffx\u200b"},
      {"\u2027x\u202a", "\u2027x\u202a"},
      {"\u202ex\u2030", "\u202ex\u2030"},
      {"\u205ex\u2060", "\u205ex\u2060"},
      {"\u2fffx\u3001", "\u2fffx\u3001"},
      {"\ufeffx\U0001F600", "\ufeffx\U0001F600"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimUnicodeSpace(in), want) << "[" << in << "]";
}

// Each blank alone, twice, and around a letter, at either end.
TEST(TrimUnicodeSpace, EveryBlank) {
  const char* const blanks[] = {
      " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00a0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const std::string blank : blanks) {
    EXPECT_EQ(TrimUnicodeSpace(blank), "") << "[" << blank << "]";
    EXPECT_EQ(TrimUnicodeSpace(blank + blank), "") << "[" << blank << "]";
    EXPECT_EQ(TrimUnicodeSpace(blank + "x" + blank), "x") << "[" << blank << "]";
    EXPECT_EQ(TrimUnicodeSpace("x" + blank + "y"), "x" + blank + "y") << "[" << blank << "]";
  }
}

TEST(TrimASCIISpace, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n a b \r\v\f", "a b"},
      {"   ", ""},
      {"\u00a0a\u3000", "\u00a0a\u3000"},  // Unicode blanks stay
      {" \u00a0 ", "\u00a0"},
      {std::string("\0 a", 3), std::string("\0 a", 3)},  // NUL is no blank
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimASCIISpace(in), want) << "[" << in << "]";
}

TEST(TrimSpaceAndTab, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t a b \t ", "a b"},
      {" \t ", ""},
      {"\r\n a \n", "\r\n a \n"},  // line breaks stay
      {"\v a\f", "\v a\f"},
      {"\u00a0a ", "\u00a0a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpaceAndTab(in), want) << "[" << in << "]";
}

TEST(ASCIICase, LowerCasesOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("AbC-Z@[`{09"), "abc-z@[`{09");
  EXPECT_EQ(ToLowerASCII("\u00c9\u0130X"), "\u00c9\u0130x");  // other bytes stay
  EXPECT_EQ(ToLowerASCII('Q'), 'q');
  EXPECT_EQ(ToLowerASCII('\xC3'), '\xC3');
}

TEST(ASCIICase, ComparesWithoutCase) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},           {".ISO", ".iso", true},      {"Auto", "aUTO", true},
      {"auto", "autos", false}, {"\u00c9", "\u00e9", false},  // ASCII only
      {"@", "`", false},        {"[", "{", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_TRUE(HasPrefixFoldASCII("FILE:///x", "file://"));
  EXPECT_TRUE(HasPrefixFoldASCII("file://", "file://"));
  EXPECT_FALSE(HasPrefixFoldASCII("file:/", "file://"));
  EXPECT_FALSE(HasPrefixFoldASCII("xfile://", "file://"));
}

}  // namespace
}  // namespace base
