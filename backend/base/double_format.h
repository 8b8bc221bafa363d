// Doubles as text.
#pragma once

#include <string>

namespace base {

// Shortest text that reads back as the same double, as JSON replies print
// numbers: "100", "33.333333333333336", "0.5", "1e-7", "1.5e-10", "1e+21";
// exponent form only below 1e-6 or from 1e21 in magnitude.
std::string FormatDouble(double v);

}  // namespace base
