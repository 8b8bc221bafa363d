/*
 * Converts between seconds since the Unix epoch and the three HTTP date texts. Parsing runs a
 * Scanner over the text field by field into Fields, then ToUnix checks the ranges and turns the
 * civil date into seconds through DaysFromCivil. FormatHTTPDate runs the inverse day arithmetic
 * and writes only the first form. ParseHTTPDate tries the forms in a fixed order and returns the
 * first that reads the whole text.
 */
#include "web/internal/http_date.h"

#include <array>
#include <cstdio>

namespace web {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so the leap day falls last in the year, which means January and
  // February are counted in the year before.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days each, also for negative years, where plain
  // division would round toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: month index 0 is March, so January gives (153*10+2)/5 = 306, and
  // d - 1 makes the first of the month day 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097 + 135080 - 719468 =
  // 0, so the subtraction puts day 0 at the epoch.
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m is 1..12, and only February depends on the year: 1900 gives 28 and 2000 gives 29.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A small cursor over the text; every reader fails without moving past the end.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly `width` digits.
  bool Digits(int width, int64_t* out) {
    // Needs `width` whole characters left; on a non-digit it returns false with pos_ and *out
    // untouched.
    if (pos_ + width > s_.size()) return false;
    int64_t v = 0;
    for (int i = 0; i < width; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += width;
    *out = v;
    return true;
  }
  // One of the names; its index.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    // The first name that prefixes the rest wins; in none of the arrays is a name a prefix of
    // another.
    for (size_t i = 0; i < N; ++i) {
      if (s_.substr(pos_, names[i].size()) == names[i]) {
        pos_ += names[i].size();
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  // pos_ never passes s_.size(), because each reader checks what is left before it advances, so
  // substr never starts past the end.
  size_t pos_ = 0;
};

struct Fields {
  int64_t year = 0, day = 0, hour = 0, minute = 0, second = 0;
  int month = 0;  // 0..11
};

bool Clock(Scanner& sc, Fields* f) {
  return sc.Digits(2, &f->hour) && sc.Literal(":") && sc.Digits(2, &f->minute) && sc.Literal(":") &&
         sc.Digits(2, &f->second);
}

std::optional<int64_t> ToUnix(const Fields& f) {
  // Digits reads no sign, so every field is at least 0 and only upper bounds are needed; the day
  // still needs its lower bound because "00" reads as 0.
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  if (f.day < 1 || f.day > DaysInMonth(f.year, f.month + 1)) return std::nullopt;
  // 86400 seconds per day plus the clock: 1994-11-06 08:49:37 gives 784111777.
  return DaysFromCivil(f.year, f.month + 1, static_cast<int>(f.day)) * 86400 + f.hour * 3600 +
         f.minute * 60 + f.second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> ParseIMF(std::string_view text) {
  Scanner sc(text);
  Fields f;
  int wday = 0;
  // The day name is only consumed; the date fields alone decide the result.
  if (!sc.Name(kShortDays, &wday) || !sc.Literal(", ") || !sc.Digits(2, &f.day) ||
      !sc.Literal(" ") || !sc.Name(kMonths, &f.month) || !sc.Literal(" ") ||
      !sc.Digits(4, &f.year) || !sc.Literal(" ") || !Clock(sc, &f) || !sc.Literal(" GMT") ||
      !sc.AtEnd()) {
    return std::nullopt;
  }
  return ToUnix(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<int64_t> ParseRFC850(std::string_view text) {
  Scanner sc(text);
  Fields f;
  int wday = 0;
  if (!sc.Name(kLongDays, &wday) || !sc.Literal(", ") || !sc.Digits(2, &f.day) ||
      !sc.Literal("-") || !sc.Name(kMonths, &f.month) || !sc.Literal("-") ||
      !sc.Digits(2, &f.year) || !sc.Literal(" ") || !Clock(sc, &f) || !sc.Literal(" GMT") ||
      !sc.AtEnd()) {
    return std::nullopt;
  }
  // Two-digit years 69..99 become 1969..1999 and 00..68 become 2000..2068, so "70" gives the epoch
  // year.
  f.year += f.year >= 69 ? 1900 : 2000;
  return ToUnix(f);
}

// "Sun Nov  6 08:49:37 1994" (the day padded with a blank or written with two digits)
std::optional<int64_t> ParseAsctime(std::string_view text) {
  Scanner sc(text);
  Fields f;
  int wday = 0;
  if (!sc.Name(kShortDays, &wday) || !sc.Literal(" ") || !sc.Name(kMonths, &f.month) ||
      !sc.Literal(" ")) {
    return std::nullopt;
  }
  // A second blank after the month means a one-digit day (" 6"); otherwise two digits follow ("06"
  // or "16").
  if (sc.Literal(" ")) {
    if (!sc.Digits(1, &f.day)) return std::nullopt;
  } else if (!sc.Digits(2, &f.day)) {
    return std::nullopt;
  }
  if (!sc.Literal(" ") || !Clock(sc, &f) || !sc.Literal(" ") || !sc.Digits(4, &f.year) ||
      !sc.AtEnd()) {
    return std::nullopt;
  }
  return ToUnix(f);
}

}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t rem = unix_seconds % 86400;
  // C++ division truncates toward zero, so a negative time is moved to floor form: -1 gives
  // days=-1 and rem=86399.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days (inverse of DaysFromCivil).
  const int64_t z = days + 719468;
  // The same floor division into eras as DaysFromCivil, here over days counted from 0000-03-01.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February, which is why y adds one
  // for m <= 2.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t y = yoe + era * 400 + (m <= 2);
  // days % 7 lies in -6..6; adding 11 (4 for Thursday plus 7) keeps the sum positive before the
  // last modulo, and day 0 gives 4, "Thu".
  const int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  // The string_views point at literals, so data() is null-terminated as %s needs.
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04lld %02d:%02d:%02d GMT", kShortDays[wday].data(),
                d, kMonths[m - 1].data(), static_cast<long long>(y), static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  // The forms are tried in this order, and each must consume the whole text to succeed.
  if (auto t = ParseIMF(text)) return t;
  if (auto t = ParseRFC850(text)) return t;
  return ParseAsctime(text);
}

}  // namespace web
