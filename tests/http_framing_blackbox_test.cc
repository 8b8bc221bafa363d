// How the built service frames requests and replies, seen from a raw socket
// (an HTTP client library would add or fix the very headers under test):
// requests without a body are routed at once for every method, malformed
// framing is refused at once with the connection closed, and reply heads
// follow HTTP's rules (304 and 204 without Content-Length, Accept-Ranges
// only on file replies) while file replies keep their bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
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
using Clock = std::chrono::steady_clock;

// Far above any answer given at once, far below the 30 s a request waited
// for a body nobody announced.
constexpr std::chrono::seconds kPrompt{5};

using HttpFramingTest = testing_harness::ServiceTest;

// Each request carries no Content-Length and no Transfer-Encoding, so the service must route it
// without waiting for a body, whatever the method.
TEST_F(HttpFramingTest, BodilessRequestsAreRoutedAtOnceAndTheConnectionCarriesOn) {
  struct Case {
    std::string method;
    std::string path;
    // The expected status. 404 also marks a case whose NoRoute log line is checked below.
    int status;
    // A check of the route's own reply.
    std::function<void(const nlohmann::json&)> check;
  };
  // The JSON the fallback gives for any method or path that no route takes.
  const auto not_found = [](const nlohmann::json& j) {
    EXPECT_EQ(j, nlohmann::json({{"error", "not found"}}));
  };
  // "get" in lower case is a different method from GET, so it falls to the fallback like FOO.
  // Every method here is at most six letters long, which the padding in the final check relies on.
  const std::vector<Case> cases = {
      // Takes no body: the incremental re-index of the basic repository.
      {"POST", "/repos/1/normalize/incremental", 200,
       [](const nlohmann::json& j) { EXPECT_TRUE(j.contains("db_path")) << j; }},
      // Needs a body: its own JSON error for an empty one.
      {"PUT", "/repos/1", 400,
       [](const nlohmann::json& j) {
         EXPECT_EQ(j, nlohmann::json({{"error", "invalid request"}}));
       }},
      // No route for the method: the fallback, whatever the method.
      {"PATCH", "/repos", 404, not_found},
      {"FOO", "/repos", 404, not_found},
      {"get", "/repos", 404, not_found},
      {"TRACE", "/repos", 404, not_found},
      {"FETCH", "/rulebooks/", 404, not_found},
      {"DELETE", "/delisos/999", 200,
       [](const nlohmann::json& j) { EXPECT_EQ(j["id"], 999) << j; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RawConnection conn(port());
    ASSERT_TRUE(conn.ok());
    const auto start = Clock::now();
    // The head ends at its blank line with nothing after it, so an answer within kPrompt shows the
    // service did not wait for a body.
    ASSERT_TRUE(conn.Send(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const RawConnection::Reply reply = conn.ReadReply(kPrompt);
    ASSERT_TRUE(reply.complete) << reply.head;
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
    EXPECT_EQ(RawHeader(reply.head, "Content-Type"), "application/json; charset=utf-8");
    // No Connection header, so the connection stays open after both successes and route errors.
    EXPECT_EQ(RawHeader(reply.head, "Connection"), "");
    // parse throws if the body is not JSON, which fails the case.
    c.check(nlohmann::json::parse(reply.body));

    // The same connection answers its next request.
    ASSERT_TRUE(conn.Send("GET /repos HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Read on the same socket. If the first reply had carried extra bytes, or the service still
    // awaited a body, this reply would be wrong or missing.
    const RawConnection::Reply next = conn.ReadReply(kPrompt);
    ASSERT_TRUE(next.complete);
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(nlohmann::json::parse(next.body).is_array());
  }
  // The fallback wrote its line for each method no route uses, and every
  // request its access line.
  for (const Case& c : cases) {
    // Only the cases no route takes leave a NoRoute line.
    if (c.status != 404) continue;
    EXPECT_TRUE(service_->WaitForOutput(
        "NoRoute matched: method=" + c.method + " path=" + c.path + " remote=127.0.0.1",
        std::chrono::seconds(5)))
        << service_->Stdout();
  }
  // Waiting for a 404 access line before taking stdout gives the access lines time to be written.
  EXPECT_TRUE(service_->WaitForOutput("| 404 |", std::chrono::seconds(5)));
  const std::string out = service_->Stdout();
  for (const Case& c : cases) {
    // The access line pads the method to eight columns and quotes the path. For DELETE, six
    // letters, two blanks are added, then " \"/delisos/999\"" follows.
    EXPECT_NE(out.find(c.method + std::string(8 - c.method.size(), ' ') + " \"" + c.path + "\""),
              std::string::npos)
        << c.method << " " << c.path << "\n"
        << out;
  }
}

// Each case gets a new connection, since a refusal closes it.
TEST_F(HttpFramingTest, MalformedFramingIsRefusedAtOnceAndTheConnectionCloses) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string post = "POST /repos HTTP/1.1\r\nHost: x\r\n";
  // The chunk size 200001 is hex for 2,097,153 bytes, one past the 2,097,152 that the length case
  // already refuses with 413.
  const std::vector<Case> cases = {
      {"length not a number", post + "Content-Length: abc\r\n\r\n{}", 400},
      {"negative length", post + "Content-Length: -5\r\n\r\n", 400},
      {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"length list that differs", post + "Content-Length: 2, 3\r\n\r\n{}", 400},
      {"length beside chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"broken chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"chunk without its line end", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}xx", 400},
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n{}", 501},
      {"length past the body limit", post + "Content-Length: 2097152\r\n\r\n", 413},
      {"length of 2^70", post + "Content-Length: 1180591620717411303424\r\n\r\n", 413},
      {"chunk past the body limit", post + "Transfer-Encoding: chunked\r\n\r\n200001\r\n", 413},
      {"target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"header line too long", "GET /repos HTTP/1.1\r\nX-A: " + std::string(9000, 'b') + "\r\n\r\n",
       431},
      {"head too long",
       "GET /repos HTTP/1.1\r\n" +
           [] {
             // Twenty lines of about 4,000 bytes each. No line nears the 9,000-byte line that
             // draws 431 above, so only the head's total length is too long.
             std::string h;
             for (int i = 0; i < 20; ++i)
               h += "X-" + std::to_string(i) + ": " + std::string(4000, 'c') + "\r\n";
             return h;
           }() +
           "\r\n",
       431},
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"target not in origin form", "GET %2Frepos HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"relative target", "GET repos HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"asterisk form for GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"Host with a blank", "GET /repos HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with a slash", "GET /repos HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"Host as a list", "GET /repos HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
      {"Host with a bad port", "GET /repos HTTP/1.1\r\nHost: a:b\r\n\r\n", 400},
      {"tunnel", "CONNECT 127.0.0.1:3000 HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"PRI in HTTP/1.1", "PRI /repos HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/2.0", "GET /repos HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"HTTP/3.1", "GET /repos HTTP/3.1\r\nHost: x\r\n\r\n", 505},
      {"header line without colon", "GET /repos HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"blank before the colon", "GET /repos HTTP/1.1\r\nHost : x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    ASSERT_TRUE(conn.ok());
    const auto start = Clock::now();
    ASSERT_TRUE(conn.Send(c.request));
    const RawConnection::Reply reply = conn.ReadReply(kPrompt);
    ASSERT_TRUE(reply.complete) << reply.head;
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    // Every refusal announces that it closes the connection.
    EXPECT_EQ(RawHeader(reply.head, "Connection"), "close");
    // The refusal's JSON error, as docs/API.md lists them.
    EXPECT_EQ(RawHeader(reply.head, "Content-Type"), "application/json; charset=utf-8");
    // The body is the fixed JSON error that RefusalBody gives for that status.
    EXPECT_EQ(reply.body, web::testing::RefusalBody(c.status));
    // The service then closes its side within kPrompt.
    EXPECT_TRUE(conn.ClosedWithin(kPrompt));
  }
  // A chunked body that breaks off: the client ends its side mid-chunk.
  RawConnection conn(port());
  // The chunk announces 5 bytes, and only "{}" follows before the client shuts down its writing
  // side.
  ASSERT_TRUE(
      conn.Send("POST /repos HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{}"));
  ::shutdown(conn.fd(), SHUT_WR);
  // Reaching end of stream mid-chunk draws a 400 rather than a wait.
  const RawConnection::Reply reply = conn.ReadReply(kPrompt);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(conn.ClosedWithin(kPrompt));
  // Each refusal has its access line; the service goes on serving.
  EXPECT_TRUE(service_->WaitForOutput("| 501 |", std::chrono::seconds(5)));
  // A library client then shows the service still answers normally after all the refusals.
  auto client = service_->Client();
  auto res = client->Get("/repos");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The pieces vary while the bytes stay the same: the chunked case splits the 11 bytes as 3 and 8,
// and the form case sends 11 plus 20,000 blanks, which JSON parsing skips as whitespace.
TEST_F(HttpFramingTest, WellFramedBodiesReachTheRoute) {
  struct Case {
    std::string name;
    std::string framing_and_body;
  };
  // Each carries the JSON {"name":""}, which the creation refuses with its own error.
  const std::vector<Case> cases = {
      {"content length", "Content-Length: 11\r\n\r\n{\"name\":\"\"}"},
      {"the same length twice", "Content-Length: 11\r\nContent-Length: 11\r\n\r\n{\"name\":\"\"}"},
      {"chunked in pieces with extension and trailer",
       "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\n{\"n\r\n8\r\name\":\"\"}\r\n0\r\nX-T: "
       "1\r\n\r\n"},
      {"bare line feeds", "Content-Length: 11\n\n{\"name\":\"\"}"},
      // What curl -d sends, longer than the engine's own form limit.
      {"form content type past 8 KiB",
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 20011\r\n\r\n"
       "{\"name\":\"\"}" +
           std::string(20000, ' ')},
      {"multipart content type",
       "Content-Type: multipart/form-data; boundary=z\r\n"
       "Content-Length: 11\r\n\r\n{\"name\":\"\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    // The framing string supplies the rest of the head, so each case picks its own line ends.
    ASSERT_TRUE(conn.Send("POST /repos HTTP/1.1\r\nHost: x\r\n" + c.framing_and_body));
    const RawConnection::Reply reply = conn.ReadReply(kPrompt);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 400);
    // Compared as parsed JSON, so spacing in the reply does not matter.
    EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json({{"error", "name required"}}));
    // Still open for a next request.
    ASSERT_TRUE(conn.Send("GET /repos HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A second request on the connection proves the body was consumed exactly, with no stray bytes
    // left.
    EXPECT_EQ(conn.ReadReply(kPrompt).status, 200);
  }
}

// The service either sends 100 Continue before the body or, when the announced length is already
// too large, refuses at once.
TEST_F(HttpFramingTest, ExpectContinueGetsItsInterimReplyOrTheRefusalAtOnce) {
  {
    RawConnection conn(port());
    ASSERT_TRUE(conn.Send(
        "POST /repos HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n"));
    // The interim reply is read as a reply of its own, head only.
    const RawConnection::Reply interim = conn.ReadReply(kPrompt);
    ASSERT_TRUE(interim.complete);
    EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue\r\n\r\n");
    // The body goes out only after the interim reply.
    ASSERT_TRUE(conn.Send("{\"name\":\"\"}"));
    const RawConnection::Reply reply = conn.ReadReply(kPrompt);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json({{"error", "name required"}}));
  }
  {
    RawConnection conn(port());
    // 104857600 bytes is 100 MiB, far past the body limit, so 413 comes instead of 100 Continue.
    // The connection then closes without the body ever being sent.
    ASSERT_TRUE(
        conn.Send("POST /repos HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n"
                  "Expect: 100-continue\r\n\r\n"));
    const RawConnection::Reply reply = conn.ReadReply(kPrompt);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 413);
    EXPECT_TRUE(conn.ClosedWithin(kPrompt));
  }
}

TEST_F(HttpFramingTest, NotModifiedCarriesNoContentLength) {
  // Ten bytes in the service's home root, which /download serves by relative path.
  testing_harness::WriteFile(service_->HomeRoot() + "/disc.iso", "0123456789");
  RawConnection conn(port());
  ASSERT_TRUE(conn.Send("GET /download?path=disc.iso HTTP/1.1\r\nHost: x\r\n\r\n"));
  const RawConnection::Reply whole = conn.ReadReply(kPrompt);
  ASSERT_TRUE(whole.complete);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  // Echoed back unchanged below, so the file counts as not modified.
  const std::string modified = RawHeader(whole.head, "Last-Modified");
  ASSERT_FALSE(modified.empty());

  ASSERT_TRUE(conn.Send("GET /download?path=disc.iso HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " +
                        modified + "\r\n\r\n"));
  const RawConnection::Reply not_modified = conn.ReadReply(kPrompt);
  ASSERT_TRUE(not_modified.complete);
  EXPECT_EQ(not_modified.status, 304);
  // A 304 has no body, so neither length nor type is announced.
  EXPECT_EQ(not_modified.head.find("Content-Length"), std::string::npos) << not_modified.head;
  EXPECT_EQ(not_modified.head.find("Content-Type"), std::string::npos) << not_modified.head;
  // The validator and the disposition of the full reply are still sent.
  EXPECT_EQ(RawHeader(not_modified.head, "Last-Modified"), modified);
  EXPECT_EQ(RawHeader(not_modified.head, "Content-Disposition"),
            "attachment; filename=\"disc.iso\"");
  // Nothing follows the head: the next reply on the connection is whole.
  ASSERT_TRUE(conn.Send("GET /repos HTTP/1.1\r\nHost: x\r\n\r\n"));
  // If the 304 had carried body bytes, they would be read as the start of this reply and spoil its
  // status.
  EXPECT_EQ(conn.ReadReply(kPrompt).status, 200);
}

TEST_F(HttpFramingTest, NoContentCarriesNoContentLength) {
  RawConnection conn(port());
  // The deletion of a registry row that is not there is a 204.
  ASSERT_TRUE(conn.Send("DELETE /repos/999 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The second argument, as for HEAD in the test below, tells the reader no body follows the head.
  const RawConnection::Reply reply = conn.ReadReply(kPrompt, true);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 204);
  // Neither a length nor chunked coding: a 204 ends at its head.
  EXPECT_EQ(reply.head.find("Content-Length"), std::string::npos) << reply.head;
  EXPECT_EQ(reply.head.find("Transfer-Encoding"), std::string::npos) << reply.head;
  // Nothing follows the head: the next reply on the connection is whole.
  ASSERT_TRUE(conn.Send("GET /repos HTTP/1.1\r\nHost: x\r\n\r\n"));
  const RawConnection::Reply next = conn.ReadReply(kPrompt);
  ASSERT_TRUE(next.complete);
  EXPECT_EQ(next.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(next.body).is_array());
}

// Accept-Ranges is expected only on /download replies that send the file, for HEAD and Range
// requests too.
TEST_F(HttpFramingTest, OnlyFileRepliesAnnounceRanges) {
  testing_harness::WriteFile(service_->HomeRoot() + "/disc.iso", "0123456789");
  struct Case {
    std::string request;
    bool bodiless;
    std::string accept_ranges;
  };
  // A Range on a JSON route draws no Accept-Ranges. A /download without a path is a JSON error and
  // gets none either.
  const std::vector<Case> cases = {
      {"GET /repos HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
      {"HEAD /repos HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
      {"GET /repos HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\n\r\n", false, ""},
      {"GET /download HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},  // its JSON error
      {"GET /download?path=disc.iso HTTP/1.1\r\nHost: x\r\n\r\n", false, "bytes"},
      {"HEAD /download?path=disc.iso HTTP/1.1\r\nHost: x\r\n\r\n", true, "bytes"},
      {"GET /download?path=disc.iso HTTP/1.1\r\nHost: x\r\nRange: bytes=2-4\r\n\r\n", false,
       "bytes"},
  };
  // One connection serves all cases, so each reply must be read to its exact end for the next one
  // to be framed right.
  RawConnection conn(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(conn.Send(c.request));
    // bodiless is set for HEAD, whose reply ends at its head.
    const RawConnection::Reply reply = conn.ReadReply(kPrompt, c.bodiless);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(RawHeader(reply.head, "Accept-Ranges"), c.accept_ranges) << reply.head;
  }
}

TEST_F(HttpFramingTest, FileRepliesKeepTheirBytes) {
  std::string content;
  // 7919 and 251 share no factor, so every byte value from 0 to 250 appears in each run of 251,
  // NUL, CR and LF included. For example, i = 1 gives 7919 mod 251 = 138.
  for (uint32_t i = 0; i < 300000; ++i) content += static_cast<char>((i * 7919u) % 251u);
  testing_harness::WriteFile(service_->HomeRoot() + "/big.iso", content);
  RawConnection conn(port());
  ASSERT_TRUE(conn.Send("GET /download?path=big.iso HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawConnection::Reply reply = conn.ReadReply(kPrompt);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 200);
  // EXPECT_TRUE keeps a mismatch from printing both 300,000-byte strings.
  EXPECT_TRUE(reply.body == content);

  // The range is inclusive: 262140 through 262150 is 11 bytes, and it spans offset 262144.
  ASSERT_TRUE(conn.Send(
      "GET /download?path=big.iso HTTP/1.1\r\nHost: x\r\nRange: bytes=262140-262150\r\n\r\n"));
  reply = conn.ReadReply(kPrompt);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.body, content.substr(262140, 11));
  // The total after the slash is the size of the whole file.
  EXPECT_EQ(RawHeader(reply.head, "Content-Range"), "bytes 262140-262150/300000");

  // Two ranges draw a multipart reply. 0-1 is two bytes, and 299998- runs to the last byte,
  // 299999.
  ASSERT_TRUE(conn.Send(
      "GET /download?path=big.iso HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1,299998-\r\n\r\n"));
  reply = conn.ReadReply(kPrompt);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 206);
  const std::string type = RawHeader(reply.head, "Content-Type");
  // The boundary is everything after "boundary=", which is nine characters long.
  const std::string boundary = type.substr(type.find("boundary=") + 9);
  // Each part is a delimiter, its own Content-Range and Content-Type, a blank line, the bytes and
  // a CRLF. The closing delimiter ends in "--".
  EXPECT_EQ(reply.body, "--" + boundary +
                            "\r\nContent-Range: bytes 0-1/300000\r\nContent-Type: "
                            "application/octet-stream\r\n\r\n" +
                            content.substr(0, 2) + "\r\n--" + boundary +
                            "\r\nContent-Range: bytes 299998-299999/300000\r\nContent-Type: "
                            "application/octet-stream\r\n\r\n" +
                            content.substr(299998) + "\r\n--" + boundary + "--\r\n");
}

}  // namespace
