/*
 * Checks the calendar conversions, local-offset lookup and clock arithmetic of base::Time against
 * fixed dates and POSIX TZ strings. ScopedTZ swaps the TZ environment variable for the length of
 * one test and restores it afterwards, calling tzset after each change so the C library reads the
 * zone again. The civil tests compare DaysFromCivil and ToCivil with known day counts and
 * round-trip instants through FromCivil at several offsets. The time tests cover Now,
 * LocalOffsetAt, InUTC and InLocal, and the conversions to and from std::chrono.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

namespace base {
namespace {

// Sets a fixed POSIX zone for one test (no zone database needed).
class ScopedTZ {
 public:
  // Records whether TZ was set at all, so the destructor can unset a variable that was never set.
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv, because setenv may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Without tzset the C library could keep using the zone it loaded earlier.
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(CivilTest, KnownDates) {
  struct Case {
    int64_t year;
    int month, day;
    int64_t days;
  };
  // The pairs 2000-02-29 (11016) and 2000-03-01 (11017) cross a leap day. 1900-03-01 crosses a
  // century year that is not a leap year. Years 1 and 9999 are the outer limits.
  const Case cases[] = {
      {1970, 1, 1, 0},     {1969, 12, 31, -1}, {2000, 2, 29, 11016},    {2000, 3, 1, 11017},
      {2024, 5, 1, 19844}, {1, 1, 1, -719162}, {9999, 12, 31, 2932896}, {1900, 3, 1, -25508},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month;
    Time t;
    // days * 86400 is the first second of that date, so ToCivil must give back the same year,
    // month and day. For example, 11016 * 86400 must read as 2000-02-29.
    t.unix_seconds = c.days * 86400;
    t.nanos = 0;
    const CivilTime civil = ToCivil(t);
    EXPECT_EQ(civil.year, c.year);
    EXPECT_EQ(civil.month, c.month);
    EXPECT_EQ(civil.day, c.day);
  }
}

TEST(CivilTest, DaysInMonth) {
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 2), 28);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2024, 4), 30);
  EXPECT_EQ(DaysInMonth(2024, 12), 31);
  // An out-of-range month yields 0 rather than an error.
  EXPECT_EQ(DaysInMonth(2024, 13), 0);
}

TEST(CivilTest, RoundTripsThroughOffsets) {
  // Steps of 7,777,777,777 s give 26 instants, about 3,170 years either side of 1970. The offsets
  // include a half-hour zone (-19800) and +14 h (50400).
  for (int64_t s = -100'000'000'000; s < 100'000'000'000; s += 7'777'777'777) {
    for (int32_t offset : {0, 3600, -19800, 50400}) {
      Time t;
      t.unix_seconds = s;
      t.nanos = 123;
      t.offset_seconds = offset;
      const Time back = FromCivil(ToCivil(t), offset);
      EXPECT_EQ(back.unix_seconds, s);
      EXPECT_EQ(back.nanos, 123);
      EXPECT_EQ(back.offset_seconds, offset);
    }
  }
}

TEST(CivilTest, WallClockFollowsOffset) {
  Time t;
  // Trace: 08:20:30 UTC minus 9 h is 23:20:30 on the previous day, April 30.
  t.unix_seconds = 1714551630;  // 2024-05-01 08:20:30 UTC
  t.offset_seconds = -9 * 3600;
  const CivilTime c = ToCivil(t);
  EXPECT_EQ(c.day, 30);
  EXPECT_EQ(c.month, 4);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 20);
  EXPECT_EQ(c.second, 30);
}

TEST(TimeTest, ZeroTimeIsYearOne) {
  // A default-constructed Time counts as zero and reads as 0001-01-01, not as the Unix epoch.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  const CivilTime c = ToCivil(zero);
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_FALSE(Time::Now().IsZero());
}

TEST(TimeTest, NowCarriesTheLocalOffset) {
  // POSIX TZ signs are inverted: "-03:30" means east of UTC, so the expected offset is +12600 s.
  ScopedTZ tz("XYZ-03:30");  // 3.5 hours east of UTC
  const Time now = Time::Now();
  EXPECT_EQ(now.offset_seconds, 3 * 3600 + 1800);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1'000'000'000);
  EXPECT_EQ(LocalOffsetAt(0), 3 * 3600 + 1800);
  EXPECT_EQ(InLocal(InUTC(now)).offset_seconds, now.offset_seconds);
  EXPECT_EQ(InUTC(now).offset_seconds, 0);
  // The offsets differ (12600 and 0), yet the values compare equal, so == compares the instant.
  EXPECT_EQ(InUTC(now), now);
}

TEST(TimeTest, LocalOffsetFollowsDaylightSaving) {
  // "+5" is 5 h west. M3.2.0 and M11.1.0 switch on the second Sunday of March and the first Sunday
  // of November.
  ScopedTZ tz("AAA+5BBB,M3.2.0,M11.1.0");           // UTC-5, UTC-4 in summer
  EXPECT_EQ(LocalOffsetAt(1704067200), -5 * 3600);  // 2024-01-01
  EXPECT_EQ(LocalOffsetAt(1719792000), -4 * 3600);  // 2024-07-01
}

TEST(TimeTest, SystemClockConversions) {
  const auto tp = std::chrono::system_clock::now();
  const Time t = FromSystemClock(tp);
  // Exact equality requires the round trip to lose nothing at system_clock's precision.
  EXPECT_EQ(ToSystemClock(t), tp);

  Time before;
  before.unix_seconds = -5;
  before.nanos = 900'000'000;
  // Trace: -5 s + 0.9 s = -4.1 s, and adding 5.2 s gives 1.1 s. That is unix_seconds 1 and nanos
  // 100,000,000, with nanos kept non-negative.
  const Time after = Add(before, std::chrono::milliseconds(5200));
  EXPECT_EQ(after.unix_seconds, 1);
  EXPECT_EQ(after.nanos, 100'000'000);
  EXPECT_EQ(Sub(after, before), std::chrono::milliseconds(5200));
  EXPECT_EQ(Add(after, -std::chrono::milliseconds(5200)), before);
}

}  // namespace
}  // namespace base
