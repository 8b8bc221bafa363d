/*
 * Checks the %0Nd, %v and %t forms, including empty inputs, a value wider than its padding, a
 * negative value, and map keys in sorted order.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(ZeroPadTest, PadsLikePercentZeroD) {
  EXPECT_EQ(ZeroPad(42, 6), "000042");
  EXPECT_EQ(ZeroPad(1234567, 6), "1234567");
  EXPECT_EQ(ZeroPad(0, 6), "000000");
  EXPECT_EQ(ZeroPad(-42, 6), "-00042");
  EXPECT_EQ(ZeroPad(7, 0), "7");
}

TEST(FormatListTest, PrintsPlainForms) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"a", "b c", "d"}), "[a b c d]");
  EXPECT_EQ(FormatMap(std::map<std::string, std::string>{}), "map[]");
  // Keys given as b then a print as a then b because std::map orders them; the space inside "x y"
  // is not quoted.
  EXPECT_EQ(FormatMap(std::map<std::string, std::string>{{"b", "2"}, {"a", "x y"}}),
            "map[a:x y b:2]");
  EXPECT_EQ(FormatMap(std::map<std::string, int64_t>{{"ok", 3}, {"failed", -1}}),
            "map[failed:-1 ok:3]");
}

TEST(FormatBoolTest, Words) {
  EXPECT_STREQ(FormatBool(true), "true");
  EXPECT_STREQ(FormatBool(false), "false");
}

}  // namespace
}  // namespace base
