/*
 * Converts between Time, a UTC instant in seconds and nanoseconds plus a display offset, and
 * calendar dates, the system clock and durations. Calendar math counts days in 400-year eras of
 * 146097 days with years starting in March, so the leap day ends a year; ToCivil inverts
 * DaysFromCivil. Normalized keeps nanos in [0, 1e9) by floor-carrying into seconds, and the offset
 * only changes how ToCivil reads the instant.
 */
#include "base/time.h"

#include <time.h>

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Floor division and its non-negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// Example: FloorDiv(-1, 1e9) is -1 where plain division gives 0, and FloorMod then gives
// 999999999, so an instant before 1970 splits into a lower second plus positive nanos.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

Time Normalized(int64_t seconds, int64_t nanos, int32_t offset) {
  Time t;
  t.unix_seconds = seconds + FloorDiv(nanos, kNanosPerSecond);
  t.nanos = static_cast<int32_t>(FloorMod(nanos, kNanosPerSecond));
  t.offset_seconds = offset;
  return t;
}

}  // namespace

// Days from civil date, valid for the whole proleptic Gregorian calendar
// (eras of 400 years, March-based years so the leap day is last).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // January and February count as the last months of the previous year. Check for 1970-01-01: year
  // 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080 is 719468, so the result is day
  // 0.
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;                       // [0, 399]
  const int64_t mp = (month + 9) % 12;                        // March = 0
  // (153*mp+2)/5 is the first day of each month within the March-based year: 0 for March, 31 for
  // April, 61 for May.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;           // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2) {
    // FloorMod keeps the rule right for negative years (year -4 is leap); 2000 is leap, 1900 is
    // not.
    const bool leap =
        (FloorMod(year, 4) == 0 && FloorMod(year, 100) != 0) || FloorMod(year, 400) == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

CivilTime ToCivil(const Time& t) {
  // The offset is added before splitting into days so the reading is the wall clock at that
  // offset. Example local -1: days -1, secs 86399, giving 1969-12-31 23:59:59.
  const int64_t local = t.unix_seconds + t.offset_seconds;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = FloorMod(local, kSecondsPerDay);

  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Removes the era's leap days before dividing by 365; for day -1 this gives doe 135079, yoe 369,
  // doy 305, mp 9, so day 31 of month 12.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;

  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  return c;
}

Time FromCivil(const CivilTime& c, int32_t offset_seconds) {
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  const int64_t local =
      days * kSecondsPerDay + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second;
  // Subtracting the offset turns wall-clock seconds into UTC, e.g. 10:20:30 at +02:00 becomes
  // 08:20:30 UTC; Normalized carries nanos outside one second.
  return Normalized(local - offset_seconds, c.nanos, offset_seconds);
}

int32_t LocalOffsetAt(int64_t unix_seconds) {
  const time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // If localtime_r fails, the zone is taken as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time InLocal(const Time& t) {
  Time out = t;
  out.offset_seconds = LocalOffsetAt(t.unix_seconds);
  return out;
}

Time InUTC(const Time& t) {
  Time out = t;
  // Only the offset changes; operator== ignores it, so the result still equals t.
  out.offset_seconds = 0;
  return out;
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.unix_seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offset_seconds = LocalOffsetAt(t.unix_seconds);
  return t;
}

std::chrono::system_clock::time_point ToSystemClock(const Time& t) {
  using std::chrono::duration_cast;
  // The offset is ignored, and duration_cast truncates if the clock ticks coarser than a
  // nanosecond.
  const auto d = std::chrono::seconds(t.unix_seconds) + std::chrono::nanoseconds(t.nanos);
  return std::chrono::system_clock::time_point(
      duration_cast<std::chrono::system_clock::duration>(d));
}

Time FromSystemClock(std::chrono::system_clock::time_point tp) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t = Normalized(FloorDiv(ns, kNanosPerSecond), FloorMod(ns, kNanosPerSecond), 0);
  t.offset_seconds = LocalOffsetAt(t.unix_seconds);
  return t;
}

std::chrono::nanoseconds Sub(const Time& a, const Time& b) {
  // The nanos difference may be negative and borrows through the sum: 5s+0 minus 4s+999999999
  // gives 1 ns.
  return std::chrono::seconds(a.unix_seconds - b.unix_seconds) +
         std::chrono::nanoseconds(int64_t{a.nanos} - b.nanos);
}

Time Add(const Time& t, std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  // Truncating / and % leave the nanos sum between -1e9 and 2e9; Normalized folds it, so 0 nanos
  // minus 1 ns becomes the previous second with 999999999.
  return Normalized(t.unix_seconds + ns / kNanosPerSecond, int64_t{t.nanos} + ns % kNanosPerSecond,
                    t.offset_seconds);
}

}  // namespace base
