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
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimUnicodeSpace(in), want) << "[" << in << "]";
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
