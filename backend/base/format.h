// Text formatting exactly as the service's log lines, error texts and replies
// print values.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace base {

// "%q": the text in double quotes. '"' and '\\' get a backslash; printable
// characters (see IsPrintableRune) stay as they are; \a \b \f \n \r \t \v
// keep their one-letter escapes; other controls below U+0080 become \xNN,
// other unprintable code points \uNNNN (or \UNNNNNNNN above U+FFFF), in
// lower-case hex; each byte that is not part of valid UTF-8 becomes \xNN.
std::string Quote(std::string_view s);

// `s` as a log line holds a value that a request brought: each control
// character (U+0000..U+001F, U+007F..U+009F) escaped as Quote escapes it
// (\n, \r, \t, \x1b, \u0085, ...), and so each byte 0x80..0x9F that is not
// part of valid UTF-8 (\x9b: a terminal reading bytes takes it for a
// control); every other byte as it is (backslashes, quotes and the other
// bytes that are not valid UTF-8 included), without quotes around. Such a
// value can then neither end the line and forge another nor reach a
// terminal as a control sequence. Text without controls comes back as it is.
std::string EscapeControls(std::string_view s);

// "%t".
inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

// "%06d" and friends: decimal padded with zeros to at least `width` digits.
std::string ZeroPad(int64_t v, int width);

// "%v" of a list of texts: "[a b c]"; of a map: "map[k1:v1 k2:v2]" in key order.
std::string FormatList(const std::vector<std::string>& items);
std::string FormatMap(const std::map<std::string, std::string>& m);
std::string FormatMap(const std::map<std::string, int64_t>& m);

// Durations truncated to whole milliseconds with unit suffixes:
// "450ms", "1.234s", "2m0.5s", "1h2m3.456s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped, no
// fraction when zero) and the time's own offset ("Z" for offset 0):
// "2024-05-01T10:20:30.5+02:00".
std::string FormatRFC3339(const Time& t);

// The database text of a time: "2024-05-01 10:20:30.5+02:00" (a blank between
// date and time, fraction as above, offset always as +hh:mm / -hh:mm).
std::string FormatDBTime(const Time& t);
// Parses the database text (also accepts "T" for the blank, "Z" for +00:00,
// and no offset meaning UTC). False on any other text.
bool ParseDBTime(std::string_view text, Time* out);

// Shortest text that reads back as the same double, as JSON replies print
// numbers: "100", "33.333333333333336", "0.5", "1e-7", "1.5e-10", "1e+21";
// exponent form only below 1e-6 or from 1e21 in magnitude.
std::string FormatDouble(double v);

// "%x" of bytes: lower-case hexadecimal.
std::string HexLower(std::string_view bytes);

}  // namespace base
