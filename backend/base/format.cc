#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/printable_runes.h"

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns the rune and sets *width; an
// invalid or truncated sequence, an overlong form, a surrogate or a value
// beyond U+10FFFF yields -1 with width 1.
int32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *width = 1;
  if (b0 < 0x80) return b0;
  int need;
  int32_t r;
  int32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + need >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *width = need + 1;
  return r;
}

void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHexDigits[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string* out, int32_t r) {
  switch (r) {
    case '\a':
      *out += "\\a";
      return;
    case '\b':
      *out += "\\b";
      return;
    case '\f':
      *out += "\\f";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\v':
      *out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    *out += "\\x";
    AppendHex(out, static_cast<uint32_t>(r), 2);
  } else if (r < 0x10000) {
    *out += "\\u";
    AppendHex(out, static_cast<uint32_t>(r), 4);
  } else {
    *out += "\\U";
    AppendHex(out, static_cast<uint32_t>(r), 8);
  }
}

// Decimal with at least `width` digits (zero padded), as the time layouts print.
void AppendPadded(std::string* out, int64_t v, int width) {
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
  frac.insert(0, 9 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out->push_back('.');
  *out += frac;
}

void AppendDateTime(std::string* out, const Time& t, char separator) {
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

// Fraction digits of v / 10^prec with trailing zeros dropped (no dot when
// zero), and the integer part in *whole.
std::string DurationFraction(uint64_t v, int prec, uint64_t* whole) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  *whole = v;
  return print ? "." + digits : "";
}

// Cursor over the text being parsed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Done() const { return pos_ == s_.size(); }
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
    for (int i = count; i < 9; ++i) v *= 10;
    *nanos = v;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t width;
    const int32_t r = DecodeRune(s, i, &width);
    if (r < 0) {
      out += "\\x";
      AppendHex(&out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintableRune(static_cast<char32_t>(r))) {
      out.append(s.substr(i, width));
    } else {
      AppendEscapedRune(&out, r);
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  // The printable ASCII head is copied as it is; decoding starts at the
  // first other byte, which begins a character.
  size_t i = 0;
  while (i < s.size() && s[i] >= 0x20 && s[i] < 0x7F) ++i;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    size_t width;
    const int32_t r = DecodeRune(s, i, &width);
    const auto b = static_cast<unsigned char>(s[i]);
    if ((r >= 0 && r < 0x20) || (r >= 0x7F && r <= 0x9F)) {
      AppendEscapedRune(&out, r);
    } else if (r < 0 && b >= 0x80 && b <= 0x9F) {
      out += "\\x";
      AppendHex(&out, b, 2);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

std::string ZeroPad(int64_t v, int width) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%0*lld", width, static_cast<long long>(v));
  return buf;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += v;
  }
  out.push_back(']');
  return out;
}

std::string FormatMap(const std::map<std::string, int64_t>& m) {
  std::map<std::string, std::string> texts;
  for (const auto& [k, v] : m) texts.emplace(k, std::to_string(v));
  return FormatMap(texts);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr int64_t kMilli = 1'000'000;
  const int64_t ns = d.count() - d.count() % kMilli;  // toward zero
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);

  std::string out;
  if (u < 1'000'000'000) {
    // Below a second: milliseconds (the smaller units vanish with truncation).
    uint64_t whole;
    const std::string frac = DurationFraction(u, 6, &whole);
    out = std::to_string(whole) + frac + "ms";
  } else {
    uint64_t whole;
    const std::string frac = DurationFraction(u, 9, &whole);
    out = std::to_string(whole % 60) + frac + "s";
    whole /= 60;
    if (whole > 0) {
      out = std::to_string(whole % 60) + "m" + out;
      whole /= 60;
      if (whole > 0) out = std::to_string(whole) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  AppendDateTime(&out, t, 'T');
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
  int64_t month, day, hour = 0, minute = 0, second = 0;
  if (!in.Digits(4, &c.year) || !in.Accept('-') || !in.Digits(2, &month) || !in.Accept('-') ||
      !in.Digits(2, &day)) {
    return false;
  }
  int32_t offset = 0;
  if (!in.Done()) {
    if (!in.Accept(' ') && !in.Accept('T')) return false;
    if (!in.Digits(2, &hour) || !in.Accept(':') || !in.Digits(2, &minute)) return false;
    // Seconds may be left out ("2006-01-02 15:04"), then nothing may follow
    // but the zone.
    if (in.Accept(':')) {
      if (!in.Digits(2, &second)) return false;
      if (in.Accept('.') && !in.Fraction(&c.nanos)) return false;
    }
    if (in.Accept('Z')) {
      offset = 0;
    } else if (in.Peek() == '+' || in.Peek() == '-') {
      const bool west = in.Peek() == '-';
      in.Accept(in.Peek());
      int64_t oh, om;
      if (!in.Digits(2, &oh) || !in.Accept(':') || !in.Digits(2, &om)) return false;
      if (oh > 24 || om > 59) return false;
      offset = static_cast<int32_t>((oh * 60 + om) * 60) * (west ? -1 : 1);
    }
    if (!in.Done()) return false;
  }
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

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const double abs = std::fabs(v);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // The shortest digits that read back as v, in scientific form; the fixed
  // form is laid out from them (a fixed to_chars would print every exact
  // digit of large values, "123456789012345683968" instead of "...680000").
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  if (exponent) {
    // A negative exponent keeps a single digit when it has one ("1e-7"), as
    // JSON replies print it; positive ones stay at two or more ("1e+21").
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exp10 = std::stoi(sci.substr(e + 1));
  // digits d1 d2 ... with the decimal point after the (exp10+1)-th digit.
  const int point = exp10 + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  }
  if (out == "-0" || digits == "0") return std::signbit(v) ? "-0" : "0";
  return out;
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

}  // namespace base
