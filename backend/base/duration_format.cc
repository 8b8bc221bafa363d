#include "base/duration_format.h"

#include <cstdint>

namespace base {
namespace {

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

}  // namespace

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

}  // namespace base
