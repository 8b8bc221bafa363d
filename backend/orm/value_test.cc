/*
 * Checks the orm value conversions: how booleans are read from numbers, texts and doubles, NULL
 * resetting each member kind, times round-tripping through database text, unsigned bits, default
 * literals and the rendering of arguments in the statement log.
 */
#include "orm/value.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "orm/statement_log.h"

namespace orm {
namespace {

TEST(ValueTest, BooleansReadFromNumbersAndTexts) {
  struct Case {
    Value stored;
    bool want;
  } cases[] = {
      {Value(int64_t{1}), true},
      {Value(int64_t{0}), false},
      {Value(std::string("true")), true},
      {Value(std::string("false")), false},
      {Value(std::string("1")), true},
      {Value(std::string("0")), false},
      {Value(Null{}), false},
      {Value(1.0), true},
  };
  for (const Case& c : cases) {
    // Starts at the opposite of the expected result, so a ReadValue that leaves its output
    // untouched fails the case.
    bool got = !c.want;
    ReadValue(c.stored, &got);
    EXPECT_EQ(got, c.want) << FormatValueForLog(c.stored);
  }
}

TEST(ValueTest, NullReadsAsZeroValue) {
  // Every output starts non-zero, so a read that does not reset it shows.
  uint64_t u = 7;
  int64_t i = 7;
  std::string s = "x";
  std::optional<bool> o = true;
  base::Time t = base::Time::Now();
  ReadValue(Value(Null{}), &u);
  ReadValue(Value(Null{}), &i);
  ReadValue(Value(Null{}), &s);
  ReadValue(Value(Null{}), &o);
  ReadValue(Value(Null{}), &t);
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(s, "");
  EXPECT_FALSE(o.has_value());
  EXPECT_TRUE(t.IsZero());
}

TEST(ValueTest, TimeReadsFromDatabaseText) {
  base::Time t;
  ReadValue(Value(std::string("2024-05-01 10:20:30.5+02:00")), &t);
  EXPECT_EQ(base::FormatDBTime(t), "2024-05-01 10:20:30.5+02:00");
  // Text that is not a database time resets an already set time to zero rather than keeping the
  // earlier value.
  ReadValue(Value(std::string("not a time")), &t);
  EXPECT_TRUE(t.IsZero());
}

TEST(ValueTest, LargeUnsignedKeepsItsBits) {
  uint64_t u = 0;
  // The largest uint64 binds as the same 64 bits signed and must come back unchanged.
  ReadValue(ToValue(uint64_t{18446744073709551615u}), &u);
  EXPECT_EQ(u, 18446744073709551615u);
}

TEST(ValueTest, DefaultLiterals) {
  EXPECT_EQ(std::get<bool>(ParseDefaultLiteral("false")), false);
  EXPECT_EQ(std::get<bool>(ParseDefaultLiteral("true")), true);
  EXPECT_EQ(std::get<int64_t>(ParseDefaultLiteral("-1")), -1);
  EXPECT_EQ(std::get<int64_t>(ParseDefaultLiteral("1")), 1);
  EXPECT_EQ(std::get<std::string>(ParseDefaultLiteral("'{}'")), "{}");
  EXPECT_EQ(std::get<std::string>(ParseDefaultLiteral("'it''s'")), "it's");
}

TEST(StatementLogTest, RendersArgumentsOutsideQuotes) {
  // The '?' inside single quotes is not a placeholder, so the three arguments fill a, c and d in
  // order.
  EXPECT_EQ(RenderSQLForLog("SELECT * FROM `t` WHERE a = ? AND b = '?' AND c = ? AND d = ?",
                            {ToValue(int64_t{5}), ToValue(std::string("x\"y")), Value(Null{})}),
            "SELECT * FROM `t` WHERE a = 5 AND b = '?' AND c = \"x\\\"y\" AND d = NULL");
  EXPECT_EQ(RenderSQLForLog("UPDATE t SET b=?", {ToValue(true)}), "UPDATE t SET b=true");
}

}  // namespace
}  // namespace orm
