// Durations as text.
#pragma once

#include <chrono>
#include <string>

namespace base {

// Durations truncated to whole milliseconds with unit suffixes:
// "450ms", "1.234s", "2m0.5s", "1h2m3.456s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
