// The access line written for every request on standard output:
//   [HTTP] 2024/05/01 - 10:20:30 | 404 |      1.234ms |       127.0.0.1 | GET      "/nothing"
// followed by " | " and the texts handlers attached, joined by "; ".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace web {

std::string FormatAccessLine(const base::Time& when, int status, std::chrono::nanoseconds latency,
                             std::string_view client, std::string_view method,
                             std::string_view request_url, const std::vector<std::string>& errors);

}  // namespace web
