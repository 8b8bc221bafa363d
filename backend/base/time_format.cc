/*
 * Builds RFC 3339 and database text from a Time's wall clock at its own offset, and parses the
 * database form back. Formatting runs ToCivil and then append helpers for padded numbers, the
 * trimmed fraction and the offset. Parsing walks the text once with Scanner, range-checks the
 * fields afterwards and hands them to FromCivil with the parsed offset.
 */
#include "base/time_format.h"

#include <cstdint>

namespace base {
namespace {

// Decimal with at least `width` digits (zero padded), as the time layouts print.
void AppendPadded(std::string* out, int64_t v, int width) {
  // The sign is written before the padding, so -5 at width 4 prints "-0005".
  if (v < 0) {
    out->push_back('-');
    v = -v;
  }
  const std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out->append(width - digits.size(), '0');
  *out += digits;
}

// ".5", ".123456789" or nothing: the nanoseconds with trailing zeros dropped.
void AppendFraction(std::string* out, int32_t nanos) {
  if (nanos <= 0) return;
  std::string frac = std::to_string(nanos);
  // Padding to nine digits fixes each digit's place: 1000 becomes "000001000", trimmed to
  // "000001", and 500000000 trims to "5".
  frac.insert(0, 9 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out->push_back('.');
  *out += frac;
}

void AppendDateTime(std::string* out, const Time& t, char separator) {
  // The fields come from ToCivil, so they show the wall clock at t.offset_seconds.
  const CivilTime c = ToCivil(t);
  AppendPadded(out, c.year, 4);
  out->push_back('-');
  AppendPadded(out, c.month, 2);
  out->push_back('-');
  AppendPadded(out, c.day, 2);
  out->push_back(separator);
  AppendPadded(out, c.hour, 2);
  out->push_back(':');
  AppendPadded(out, c.minute, 2);
  out->push_back(':');
  AppendPadded(out, c.second, 2);
  AppendFraction(out, c.nanos);
}

// "+hh:mm" / "-hh:mm" of an offset (seconds below a minute are not shown).
void AppendNumericOffset(std::string* out, int32_t offset_seconds) {
  // Division truncates toward zero: -19800 is -330 minutes and prints "-05:30"; an offset of -30
  // seconds prints "+00:00".
  int32_t minutes = offset_seconds / 60;
  if (minutes < 0) {
    out->push_back('-');
    minutes = -minutes;
  } else {
    out->push_back('+');
  }
  AppendPadded(out, minutes / 60, 2);
  out->push_back(':');
  AppendPadded(out, minutes % 60, 2);
}

// Cursor over the text being parsed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Done() const { return pos_ == s_.size(); }
  // Returning '\0' at the end lets Accept and the digit loops fail there without their own bounds
  // check.
  char Peek() const { return Done() ? '\0' : s_[pos_]; }
  bool Accept(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly n decimal digits.
  bool Digits(int n, int64_t* out) {
    if (s_.size() - pos_ < static_cast<size_t>(n)) return false;
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      // On a non-digit nothing is consumed and *out is left unchanged.
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    *out = v;
    return true;
  }
  // One or more digits read as a fraction of a second; digits past the ninth
  // are dropped.
  bool Fraction(int32_t* nanos) {
    int32_t v = 0;
    int count = 0;
    while (!Done() && Peek() >= '0' && Peek() <= '9') {
      if (count < 9) v = v * 10 + (Peek() - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return false;
    // Scales to nanoseconds: a single "5" becomes 500000000.
    for (int i = count; i < 9; ++i) v *= 10;
    *nanos = v;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string FormatRFC3339(const Time& t) {
  std::string out;
  AppendDateTime(&out, t, 'T');
  // Only an offset of exactly zero prints as "Z".
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    AppendNumericOffset(&out, t.offset_seconds);
  }
  return out;
}

std::string FormatDBTime(const Time& t) {
  std::string out;
  AppendDateTime(&out, t, ' ');
  AppendNumericOffset(&out, t.offset_seconds);
  return out;
}

bool ParseDBTime(std::string_view text, Time* out) {
  Scanner in(text);
  CivilTime c;
  // hour, minute and second start at zero so a date alone, or a time without seconds, reads as
  // that moment; offset likewise defaults to UTC.
  int64_t month, day, hour = 0, minute = 0, second = 0;
  if (!in.Digits(4, &c.year) || !in.Accept('-') || !in.Digits(2, &month) || !in.Accept('-') ||
      !in.Digits(2, &day)) {
    return false;
  }
  int32_t offset = 0;
  if (!in.Done()) {
    // Exactly one separator, so a double blank fails at the hour digits.
    if (!in.Accept(' ') && !in.Accept('T')) return false;
    if (!in.Digits(2, &hour) || !in.Accept(':') || !in.Digits(2, &minute)) return false;
    // Seconds may be left out ("2006-01-02 15:04"), then nothing may follow
    // but the zone.
    if (in.Accept(':')) {
      if (!in.Digits(2, &second)) return false;
      // A dot needs at least one digit after it, so "10:20:30." fails; a fraction is read only
      // after seconds.
      if (in.Accept('.') && !in.Fraction(&c.nanos)) return false;
    }
    if (in.Accept('Z')) {
      offset = 0;
    } else if (in.Peek() == '+' || in.Peek() == '-') {
      const bool west = in.Peek() == '-';
      // Consumes the sign just inspected.
      in.Accept(in.Peek());
      int64_t oh, om;
      if (!in.Digits(2, &oh) || !in.Accept(':') || !in.Digits(2, &om)) return false;
      // Offset hours up to 24 pass here, unlike hours of the day.
      if (oh > 24 || om > 59) return false;
      // Example: "-05:30" gives -(5*60+30)*60 = -19800.
      offset = static_cast<int32_t>((oh * 60 + om) * 60) * (west ? -1 : 1);
    }
    // Leftover text fails, e.g. "Zjunk" or " +02:00".
    if (!in.Done()) return false;
  }
  // The day limit depends on the year, so 2023-02-29 fails and 2024-02-29 passes; Digits never
  // yields negatives, so the time fields need no lower bound.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(c.year, static_cast<int>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  c.month = static_cast<int>(month);
  c.day = static_cast<int>(day);
  c.hour = static_cast<int>(hour);
  c.minute = static_cast<int>(minute);
  c.second = static_cast<int>(second);
  *out = FromCivil(c, offset);
  return true;
}

}  // namespace base
