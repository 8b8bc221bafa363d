// HTTP dates (Last-Modified, If-Modified-Since, ...), always in GMT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since the Unix epoch.
std::string FormatHTTPDate(int64_t unix_seconds);

// Reads the three forms a client may send: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". nullopt for
// anything else (an unknown day or month name, a field out of range).
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace web
