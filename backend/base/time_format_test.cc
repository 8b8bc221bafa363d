/*
 * Table-driven checks of FormatRFC3339, FormatDBTime and ParseDBTime: fixed instants with various
 * offsets and fractions, each accepted input shape, malformed inputs, and format-then-parse round
 * trips. At sets a Time's fields directly, without normalizing, so each case states exactly what
 * is stored.
 */
#include "base/time_format.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

Time At(int64_t unix_seconds, int32_t nanos, int32_t offset) {
  Time t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

TEST(FormatTimeTest, RFC3339AndDatabaseText) {
  struct Case {
    Time t;
    const char* rfc3339;
    const char* db;
  };
  // Every 1714551630 case is 2024-05-01 08:20:30 UTC at a different offset: -19800 reads 02:50:30,
  // 2700 reads 09:05:30. At(-1, 999999999) checks the floor split before 1970; Time{} and
  // 253402300799 check both ends of four-digit years.
  const Case cases[] = {
      {At(0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01 00:00:00+00:00"},
      {At(1714551630, 500'000'000, 7200), "2024-05-01T10:20:30.5+02:00",
       "2024-05-01 10:20:30.5+02:00"},
      {At(1714551630, 123'456'789, 0), "2024-05-01T08:20:30.123456789Z",
       "2024-05-01 08:20:30.123456789+00:00"},
      {At(1714551630, 1000, -5 * 3600 - 1800), "2024-05-01T02:50:30.000001-05:30",
       "2024-05-01 02:50:30.000001-05:30"},
      {At(951782400, 0, 0), "2000-02-29T00:00:00Z", "2000-02-29 00:00:00+00:00"},
      {At(-1, 999'999'999, 0), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31 23:59:59.999999999+00:00"},
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
      {At(253402300799, 0, 0), "9999-12-31T23:59:59Z", "9999-12-31 23:59:59+00:00"},
      {At(1714551630, 0, 45 * 60), "2024-05-01T09:05:30+00:45", "2024-05-01 09:05:30+00:45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(FormatDBTime(c.t), c.db);
  }
}

TEST(ParseDBTimeTest, AcceptsDatabaseForms) {
  struct Case {
    const char* in;
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
  };
  // Fraction digits past the ninth are dropped, no offset means UTC, no seconds means 0
  // (1714551600), and a date alone means midnight, 30030 seconds before 08:20:30.
  const Case cases[] = {
      {"2024-05-01 10:20:30.5+02:00", 1714551630, 500'000'000, 7200},
      {"2024-05-01T10:20:30.5+02:00", 1714551630, 500'000'000, 7200},
      {"2024-05-01 08:20:30.123456789+00:00", 1714551630, 123'456'789, 0},
      {"2024-05-01 08:20:30.123456789123Z", 1714551630, 123'456'789, 0},
      {"2024-05-01 02:50:30.000001-05:30", 1714551630, 1000, -19800},
      {"2024-05-01 08:20:30Z", 1714551630, 0, 0},
      {"2024-05-01T08:20:30Z", 1714551630, 0, 0},
      {"2024-05-01 08:20:30", 1714551630, 0, 0},  // CURRENT_TIMESTAMP
      {"2024-05-01 08:20", 1714551600, 0, 0},
      {"2024-05-01", 1714521600, 0, 0},
      {"0001-01-01 00:00:00+00:00", Time::kZeroUnixSeconds, 0, 0},
      {"2000-02-29 00:00:00", 951782400, 0, 0},
  };
  for (const auto& c : cases) {
    Time t;
    ASSERT_TRUE(ParseDBTime(c.in, &t)) << c.in;
    EXPECT_EQ(t.unix_seconds, c.unix_seconds) << c.in;
    EXPECT_EQ(t.nanos, c.nanos) << c.in;
    EXPECT_EQ(t.offset_seconds, c.offset) << c.in;
  }
}

TEST(ParseDBTimeTest, RejectsOtherText) {
  // Each fails one check: one-digit month, double blank, bare dot, offset without a colon, blank
  // before the offset, trailing text, a field out of range, or a wrong separator.
  const char* bad[] = {
      "",
      "2024",
      "2024-5-01 10:20:30",
      "2024-05-01  10:20:30",
      "2024-05-01 10:20:30.",
      "2024-05-01 10:20:30+0200",
      "2024-05-01 10:20:30 +02:00",
      "2024-05-01 10:20:30Zjunk",
      "2024-13-01 10:20:30",
      "2023-02-29 10:20:30",
      "2024-04-31 10:20:30",
      "2024-05-01 24:00:00",
      "2024-05-01 10:60:00",
      "2024-05-01 10:20:60",
      "2024/05/01 10:20:30",
      "yesterday",
  };
  for (const char* in : bad) {
    Time t;
    EXPECT_FALSE(ParseDBTime(in, &t)) << in;
  }
}

TEST(ParseDBTimeTest, RoundTripsFormattedText) {
  // At(1, 1, -3600) carries a single nanosecond, printed as nine fraction digits, and Time{} is
  // the zero time.
  const Time times[] = {At(1714551630, 500'000'000, 7200), At(1, 1, -3600), Time{},
                        At(1714551630, 999'999'999, 0)};
  for (const Time& t : times) {
    Time back;
    ASSERT_TRUE(ParseDBTime(FormatDBTime(t), &back));
    // operator== compares only seconds and nanos, so the offset is checked separately below.
    EXPECT_EQ(back, t);
    EXPECT_EQ(back.offset_seconds, t.offset_seconds);
  }
}

}  // namespace
}  // namespace base
