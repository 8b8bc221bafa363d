/*
 * Formats one HTTP access-log line and blanks its control characters. FormatAccessLine lays out
 * time, status, latency, client, method and URL in fixed-width fields and appends any errors. It
 * then passes the whole line through WithoutControls, so C0, DEL and C1 controls from any field
 * become spaces.
 */
#include "web/access_log.h"

#include "base/log.h"

namespace web {
namespace {

// C1 controls (U+0080 to U+009F) in UTF-8: 0xC2 then 0x80 to 0x9F.
bool IsC1At(std::string_view s, size_t i) {
  // The bounds check means a lone 0xC2 as the last byte is not matched and is copied unchanged.
  return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

bool IsC0OrDel(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

}  // namespace

std::string WithoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both bytes of the C1 sequence become a single space, and ++i skips the second.
    if (IsC1At(text, i)) {
      out.push_back(' ');
      ++i;
    } else {
      // All other bytes, including other multi-byte UTF-8, are copied as they are.
      out.push_back(IsC0OrDel(text[i]) ? ' ' : text[i]);
    }
  }
  return out;
}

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
      // Errors follow " | ", joined by "; ".
      line += i == 0 ? " " : "; ";
      line += errors[i];
    }
  }
  return WithoutControls(line);
}

}  // namespace web
