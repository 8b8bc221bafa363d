// How the built service decides a connection's life and what every reply
// head says of it, seen from raw sockets: Connection options as tokens in
// any case over every Connection field, HTTP/1.0 persistent only when it
// asks, a later HTTP/1 minor version read as 1.1, a Date on every kind of
// reply, "?" inside a query, and access lines
// of refused requests without raw control bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "harness/service.h"
#include "harness/service_test.h"
#include "web/testing/raw_request.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;
using web::testing::RawConnection;
using web::testing::RawHeader;

// Far above any answer given at once.
constexpr std::chrono::seconds kPrompt{5};
// A connection that ends after its reply ends at once; one left open ends
// only at the 5 s idle time-out.
constexpr std::chrono::seconds kEndsAtOnce{3};
// The fallback's reply, of a fixed length.
constexpr std::string_view kNotFound = "{\"error\":\"not found\"}";

using HttpPersistenceTest = testing_harness::ServiceTest;

// The head with its Date field's value taken out.
std::string WithoutDate(const std::string& head) {
  return std::regex_replace(head, std::regex("\r\nDate: [^\r]*"), "\r\nDate: -");
}

TEST_F(HttpPersistenceTest, ConnectionOptionsAndVersionDecideWhetherTheConnectionStays) {
  struct Case {
    std::string version;
    std::vector<std::string> connection_fields;
    bool persistent;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", {}, true},
      {"HTTP/1.1", {"keep-alive"}, true},
      {"HTTP/1.1", {"close"}, false},
      {"HTTP/1.1", {"Close"}, false},
      {"HTTP/1.1", {"CLOSE"}, false},
      {"HTTP/1.1", {"keep-alive, close"}, false},
      {"HTTP/1.1", {"TE, close"}, false},
      {"HTTP/1.1", {" ,close , "}, false},
      {"HTTP/1.1", {"TE", "close"}, false},
      {"HTTP/1.1", {"closed"}, true},
      {"HTTP/1.0", {}, false},
      {"HTTP/1.0", {"close"}, false},
      {"HTTP/1.0", {"Upgrade"}, false},
      {"HTTP/1.0", {"Keep-Alive"}, true},
      {"HTTP/1.0", {"keep-alive"}, true},
      {"HTTP/1.0", {"KEEP-ALIVE, TE"}, true},
      {"HTTP/1.0", {"TE", "keep-alive"}, true},
      {"HTTP/1.0", {"keep-alive, close"}, false},
      // A later minor version of HTTP/1 is served as HTTP/1.1.
      {"HTTP/1.2", {}, true},
      {"HTTP/1.2", {"close"}, false},
      {"HTTP/1.9", {"keep-alive"}, true},
  };
  for (const Case& c : cases) {
    std::string fields;
    for (const std::string& f : c.connection_fields) fields += "Connection: " + f + "\r\n";
    const std::string request = "GET /nothing " + c.version + "\r\nHost: x\r\n" + fields + "\r\n";
    SCOPED_TRACE(request);
    RawConnection conn(port());
    ASSERT_TRUE(conn.Send(request));
    const RawConnection::Reply reply = conn.ReadReply(kPrompt);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, kNotFound);
    const bool http10 = c.version == "HTTP/1.0";
    if (!c.persistent) {
      EXPECT_EQ(RawHeader(reply.head, "Connection"), "close") << reply.head;
      EXPECT_EQ(RawHeader(reply.head, "Keep-Alive"), "") << reply.head;
      EXPECT_TRUE(conn.ClosedWithin(kEndsAtOnce));
      continue;
    }
    EXPECT_EQ(RawHeader(reply.head, "Keep-Alive"), "timeout=5, max=100") << reply.head;
    if (http10) {
      EXPECT_EQ(RawHeader(reply.head, "Connection"), "keep-alive") << reply.head;
    } else {
      // A persistent HTTP/1.1 exchange keeps its head as it was, beside the Date.
      EXPECT_EQ(WithoutDate(reply.head),
                "HTTP/1.1 404 Not Found\r\nContent-Length: 21\r\n"
                "Content-Type: application/json; charset=utf-8\r\nDate: -\r\n"
                "Keep-Alive: timeout=5, max=100\r\n\r\n");
    }
    ASSERT_TRUE(conn.Send(request));
    const RawConnection::Reply next = conn.ReadReply(kPrompt);
    ASSERT_TRUE(next.complete);
    EXPECT_EQ(next.status, 404);
    EXPECT_EQ(next.body, kNotFound);
  }
}

// An IMF-fixdate of now (within a minute, whatever the clocks' steps).
void ExpectDateOfNow(const std::string& head) {
  const std::string date = RawHeader(head, "Date");
  static const std::regex kFixdate(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  ASSERT_TRUE(std::regex_match(date, kFixdate)) << head;
  std::tm tm{};
  ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
  const std::time_t sent = timegm(&tm);
  EXPECT_LT(std::abs(static_cast<long>(sent - std::time(nullptr))), 60L) << date;
}

TEST_F(HttpPersistenceTest, EveryKindOfReplyCarriesTheDate) {
  testing_harness::WriteFile(service_->HomeRoot() + "/disc.iso", "0123456789");
  struct Case {
    std::string name;
    std::string request;
    int status;
    bool bodiless;
  };
  const std::string modified = [&] {
    RawConnection conn(port());
    conn.Send("HEAD /download?path=disc.iso HTTP/1.1\r\nHost: x\r\n\r\n");
    return RawHeader(conn.ReadReply(kPrompt, true).head, "Last-Modified");
  }();
  ASSERT_FALSE(modified.empty());
  const std::vector<Case> cases = {
      {"bytes", "GET /repos HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {"head", "HEAD /repos HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
      {"route's error", "PUT /repos/1 HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
      {"no route", "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"redirect", "GET /repos/ HTTP/1.1\r\nHost: x\r\n\r\n", 301, false},
      {"file", "GET /download?path=disc.iso HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {"range", "GET /download?path=disc.iso HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2\r\n\r\n", 206,
       false},
      {"not modified",
       "GET /download?path=disc.iso HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " + modified +
           "\r\n\r\n",
       304, true},
      {"HTTP/1.0", "GET /repos HTTP/1.0\r\n\r\n", 200, false},
      {"no content", "DELETE /repos/999 HTTP/1.1\r\nHost: x\r\n\r\n", 204, true},
      {"method no route uses", "FOO /repos HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
      {"HTTP/1.2", "GET /repos HTTP/1.2\r\nHost: x\r\n\r\n", 200, false},
      {"refusal", "GET /repos HTTP/1.1\r\n\r\n", 400, false},
      {"refusal of a version", "GET /repos HTTP/2.0\r\nHost: x\r\n\r\n", 505, false},
      {"refusal for a limit", "POST /repos HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n",
       413, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    ASSERT_TRUE(conn.Send(c.request));
    const RawConnection::Reply reply = conn.ReadReply(kPrompt, c.bodiless);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    ExpectDateOfNow(reply.head);
  }
}

TEST_F(HttpPersistenceTest, AQuestionMarkInsideTheQueryBelongsToTheQuery) {
  testing_harness::WriteFile(service_->HomeRoot() + "/a?b.iso", "asked for");
  RawConnection conn(port());
  ASSERT_TRUE(conn.Send("GET /download?path=a?b.iso HTTP/1.1\r\nHost: x\r\n\r\n"));
  const RawConnection::Reply file = conn.ReadReply(kPrompt);
  ASSERT_TRUE(file.complete);
  EXPECT_EQ(file.status, 200) << file.head << file.body;
  EXPECT_EQ(file.body, "asked for");
  // The route's own answer for a folder that is not there, on the same connection.
  ASSERT_TRUE(conn.Send("GET /files?dir=a?b HTTP/1.1\r\nHost: x\r\n\r\n"));
  const RawConnection::Reply files = conn.ReadReply(kPrompt);
  ASSERT_TRUE(files.complete);
  EXPECT_NE(files.body, web::testing::RefusalBody(400)) << files.head;
  EXPECT_EQ(RawHeader(files.head, "Connection"), "");
  ASSERT_TRUE(conn.Send("GET /repos?x=1?y=2? HTTP/1.1\r\nHost: x\r\n\r\n"));
  const RawConnection::Reply repos = conn.ReadReply(kPrompt);
  ASSERT_TRUE(repos.complete);
  EXPECT_EQ(repos.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(repos.body).is_array());
}

// Whether `line` holds a control byte (C0 or DEL) or a C1 control in UTF-8.
bool HoldsControls(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < line.size()) {
      const auto next = static_cast<unsigned char>(line[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

TEST_F(HttpPersistenceTest, AccessLinesOfRefusalsHoldNoControlBytes) {
  struct Case {
    std::string request;
    std::string shown;  // how the access line shows method and target
  };
  const std::vector<Case> cases = {
      {"GET /\x1b[1A\x1b[2K HTTP/1.1\r\nHost: x\r\n\r\n", "GET      \"/ [1A [2K\""},
      {"G\x1bT /esc-method HTTP/1.1\r\nHost: x\r\n\r\n", "G T      \"/esc-method\""},
      {"GET /c1\xc2\x85here\x7f HTTP/1.1\r\nHost: x\r\n\r\n", "GET      \"/c1 here \""},
      {"GET /tab\there HTTP/1.1\r\nHost: x\r\n\r\n", "GET      \"/tab here\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    RawConnection conn(port());
    ASSERT_TRUE(conn.Send(c.request));
    const RawConnection::Reply reply = conn.ReadReply(kPrompt);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(service_->WaitForOutput(c.shown, kPrompt)) << service_->Stdout();
  }
  const std::string out = service_->Stdout();
  size_t start = 0;
  int access_lines = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
    const std::string line = out.substr(start, nl - start);
    start = nl + 1;
    if (line.rfind("[HTTP]", 0) != 0) continue;
    ++access_lines;
    EXPECT_FALSE(HoldsControls(line)) << line;
  }
  EXPECT_GE(access_lines, static_cast<int>(cases.size()));
}

}  // namespace
