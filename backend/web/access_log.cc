#include "web/access_log.h"

#include "base/log.h"

namespace web {

std::string FormatAccessLine(const base::Time& when, int status, std::chrono::nanoseconds latency,
                             std::string_view client, std::string_view method,
                             std::string_view request_url, const std::vector<std::string>& errors) {
  const base::CivilTime c = base::ToCivil(when);
  const std::string latency_text =
      base::StrFormat("%.3fms", static_cast<double>(latency.count()) / 1e6);
  std::string line = base::StrFormat(
      "[HTTP] %04lld/%02d/%02d - %02d:%02d:%02d | %3d | %13s | %15.*s | %-8.*s \"%.*s\"",
      static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second, status,
      latency_text.c_str(), static_cast<int>(client.size()), client.data(),
      static_cast<int>(method.size()), method.data(), static_cast<int>(request_url.size()),
      request_url.data());
  if (!errors.empty()) {
    line += " |";
    for (size_t i = 0; i < errors.size(); ++i) {
      line += i == 0 ? " " : "; ";
      line += errors[i];
    }
  }
  // One line per request, whatever the attached texts hold.
  for (char& ch : line) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return line;
}

}  // namespace web
