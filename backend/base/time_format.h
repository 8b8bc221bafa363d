// Points in time as text: RFC 3339 and the database form, and reading the
// database form back.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace base {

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

}  // namespace base
