/*
 * Table tests for FormatDouble: the fixed and exponent ranges and their edges, signed zero,
 * integer rounding, and the words for non-finite values.
 */
#include "base/double_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace base {
namespace {

TEST(FormatDoubleTest, PrintsShortestLikeJsonNumbers) {
  struct Case {
    double in;
    const char* want;
  };
  // 1e-6 stays fixed and 1e-7 switches to the exponent. 9007199254740993 has no double of its own
  // and prints as 9007199254740992. 1.2345678901234568e20 checks that the fixed form pads the
  // shortest digits with zeros.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {-3, "-3"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {100.0 / 3, "33.333333333333336"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {1.2345678901234568e20, "123456789012345680000"},
      {-2.5e19, "-25000000000000000000"},
      {12.5, "12.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.want) << c.want;
}

TEST(FormatDoubleTest, NonFiniteValues) {
  EXPECT_EQ(FormatDouble(std::nan("")), "NaN");
  // Infinities carry a + or - sign; NaN carries none.
  EXPECT_EQ(FormatDouble(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatDouble(-std::numeric_limits<double>::infinity()), "-Inf");
}

}  // namespace
}  // namespace base
