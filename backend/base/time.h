// A point in time as the service stores and prints it: seconds and nanoseconds
// since the Unix epoch plus the zone offset it was taken in. The default value
// is the "zero time" (year 1, January 1, 00:00:00 UTC), which the mapper treats
// as "not set".
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0..999'999'999
  int32_t offset_seconds = 0;  // east of UTC, e.g. 3600 for +01:00

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // The current time in the local zone, nanosecond precision.
  static Time Now();

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
};

// Broken-down wall-clock reading of a Time in its own offset (proleptic
// Gregorian calendar, any year).
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
};

// The wall clock of t as seen at t.offset_seconds.
CivilTime ToCivil(const Time& t);
// The instant whose wall clock at `offset_seconds` east of UTC reads `c`.
// Fields are not range-checked; out-of-range values carry over.
Time FromCivil(const CivilTime& c, int32_t offset_seconds);
// Days since 1970-01-01 of a calendar date, and the number of days in a month.
int64_t DaysFromCivil(int64_t year, int month, int day);
int DaysInMonth(int64_t year, int month);

// The local zone's offset east of UTC at the given instant (localtime_r).
int32_t LocalOffsetAt(int64_t unix_seconds);
// The same instant shown in the local zone / in UTC.
Time InLocal(const Time& t);
Time InUTC(const Time& t);

// Conversions to and from the standard clock; FromSystemClock gives local time.
std::chrono::system_clock::time_point ToSystemClock(const Time& t);
Time FromSystemClock(std::chrono::system_clock::time_point tp);

// a - b (saturating is not needed for the years the service sees).
std::chrono::nanoseconds Sub(const Time& a, const Time& b);
// t moved by d, keeping its offset.
Time Add(const Time& t, std::chrono::nanoseconds d);

}  // namespace base
