/*
 * Table test for FormatDuration: truncation toward zero below a millisecond, the switch from ms to
 * seconds at 1s, minute and hour parts, negatives, and both int64 extremes.
 */
#include "base/duration_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, TruncatesToWholeMillisecondsWithUnitSuffixes) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  };
  // -999'999ns truncates to 0 and prints "0s" with no sign. int64 max truncates to
  // 9223372036854ms, which is 2562047h 47m 16.854s; min gives the same magnitude.
  const Case cases[] = {
      {0ns, "0s"},
      {999'999ns, "0s"},
      {-999'999ns, "0s"},
      {1ms, "1ms"},
      {450ms + 999us, "450ms"},
      {999ms, "999ms"},
      {1s, "1s"},
      {1234ms + 567us, "1.234s"},
      {1500ms, "1.5s"},
      {59s + 990ms, "59.99s"},
      {60s, "1m0s"},
      {2min + 500ms, "2m0.5s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3456ms, "1h2m3.456s"},
      {26h + 3s, "26h0m3s"},
      {-450ms, "-450ms"},
      {-1500ms - 1ns, "-1.5s"},
      {-(1h + 1min), "-1h1m0s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace base
