// The access line, byte for byte as printf writes its layout, on a table of
// the texts a request can bring.
#include "web/internal/access_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"

namespace web {
namespace {

using namespace std::string_literals;

// The line as printf writes the layout, controls blanked after.
std::string PrintfLine(const base::Time& when, int status, std::chrono::nanoseconds latency,
                       std::string_view client, std::string_view method, std::string_view url,
                       const std::vector<std::string>& errors) {
  // The reference side: printf-style formatting of the same layout, with the latency in
  // milliseconds.
  const base::CivilTime c = base::ToCivil(when);
  const std::string latency_text =
      base::StrFormat("%.3fms", static_cast<double>(latency.count()) / 1e6);
  // Each text is passed with an explicit precision, so printf stops at the view's end, or at an
  // embedded NUL first.
  std::string line = base::StrFormat(
      "[HTTP] %04lld/%02d/%02d - %02d:%02d:%02d | %3d | %13s | %15.*s | %-8.*s \"%.*s\"",
      static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second, status,
      latency_text.c_str(), static_cast<int>(client.size()), client.data(),
      static_cast<int>(method.size()), method.data(), static_cast<int>(url.size()), url.data());
  for (size_t i = 0; i < errors.size(); ++i) line += (i == 0 ? " | " : "; ") + errors[i];
  // Both sides blank controls, so the comparison also covers lines whose texts hold them.
  return WithoutControls(line);
}

TEST(AccessLogTest, LinesAreThoseOfTheLayoutByteForByte) {
  struct Case {
    int status;
    std::chrono::nanoseconds latency;
    std::string client;
    std::string method;
    std::string url;
    std::vector<std::string> errors;
  };
  using std::chrono::nanoseconds;
  const std::vector<Case> cases = {
      {200, nanoseconds(1234567), "127.0.0.1", "GET", "/repos", {}},
      {404, nanoseconds(0), "::1", "PATCH", "/nothing?x=1", {}},
      {500, nanoseconds(999400), "10.0.0.1", "POST", "/a", {"first failure", "second"}},
      {201, nanoseconds(12345678901), "2001:db8::1234:5678:9abc", "DELETE", "/b", {}},
      {301, nanoseconds(1), "", "", "", {}},
      {400, nanoseconds(3000001), "a\x01z", "G\x1bT", "/c1\xc2\x85here\x7f", {"line\nbreak"}},
      {400, nanoseconds(70), "x", "GET", "/repos\0tail"s, {}},
      {414, nanoseconds(5), "x\0y"s, "VERYLONGMETHOD", std::string(300, 'u'), {}},
      {99, nanoseconds(987654321), "203.0.113.7", "OPTIONS", "*", {""}},
  };
  // One time serves both sides, so their date and time fields agree.
  const base::Time when = base::Time::Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    EXPECT_EQ(FormatAccessLine(when, c.status, c.latency, c.client, c.method, c.url, c.errors),
              PrintfLine(when, c.status, c.latency, c.client, c.method, c.url, c.errors));
  }
}

TEST(AccessLogTest, ControlsBecomeBlanks) {
  EXPECT_EQ(WithoutControls("plain text"), "plain text");
  // Tab, CR, LF and DEL each become one blank, which is why there are two blanks between b and c.
  EXPECT_EQ(WithoutControls("a\tb\r\nc\x7f"), "a b  c ");
  // U+0085 is two bytes but becomes one blank; the no-break space (0xC2 0xA0) lies outside 0x80 to
  // 0x9F and is kept.
  EXPECT_EQ(WithoutControls("c1 \xc2\x85 kept \xc2\xa0"), "c1   kept \xc2\xa0");
  // A lone 0xC2 at the end has no second byte, so it is not a C1 control and stays.
  EXPECT_EQ(WithoutControls("ends in \xc2"), "ends in \xc2");
}

}  // namespace
}  // namespace web
