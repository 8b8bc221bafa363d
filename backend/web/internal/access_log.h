// The access line written for every request on standard output:
//   [HTTP] 2024/05/01 - 10:20:30 | 404 |      1.234ms |       127.0.0.1 | GET      "/nothing"
// followed by " | " and the texts handlers attached, joined by "; ". One
// line per request, whatever the request or the texts hold: every control
// byte (C0, DEL) and every C1 control in UTF-8 is written as a blank
// (WithoutControls), so that no byte of a client's moves the terminal or
// breaks the line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace web {

// `text` with each control byte, and each C1 control's two bytes in UTF-8,
// replaced by one blank.
std::string WithoutControls(std::string_view text);

std::string FormatAccessLine(const base::Time& when, int status, std::chrono::nanoseconds latency,
                             std::string_view client, std::string_view method,
                             std::string_view request_url, const std::vector<std::string>& errors);

}  // namespace web
