// Text formatting exactly as the service's log lines, error texts and replies
// print values: the plain "%t", "%0Nd" and "%v" forms here; quoting,
// times, durations and doubles in their own headers, included here for the
// many callers that print several kinds of value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/double_format.h"
#include "base/duration_format.h"
#include "base/quote.h"
#include "base/time_format.h"

namespace base {

// "%t".
inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

// "%06d" and friends: decimal padded with zeros to at least `width` digits.
std::string ZeroPad(int64_t v, int width);

// "%v" of a list of texts: "[a b c]"; of a map: "map[k1:v1 k2:v2]" in key order.
std::string FormatList(const std::vector<std::string>& items);
std::string FormatMap(const std::map<std::string, std::string>& m);
std::string FormatMap(const std::map<std::string, int64_t>& m);

}  // namespace base
