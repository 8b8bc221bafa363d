/*
 * Tests web::Server end to end through TestServer: each test registers routes (mostly the shared
 * Routes set), serves them on a local port, and talks to it with httplib clients or the raw socket
 * helpers of web/testing. The tests check status lines, headers, bodies, access lines and when
 * connections close. kQuiet discards access lines, so only the two tests that capture standard
 * output or collect lines see them. Time-based tests shorten the server's timeouts and bound every
 * wait by five seconds, so a hang fails the test instead of stalling it. ListenBacklog asks the
 * kernel for the listening socket's accept-queue size.
 */
#include "web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "json/json.h"
#include "web/context.h"
#include "web/test_server.h"
#include "web/testing/raw_request.h"

namespace web {
namespace {

using base::testing::IsOk;
using ::testing::Not;

// Replaces the default standard-output sink with a no-op; the designated initializer leaves every
// other option at its default, including the 1024 backlog that ListenBacklogIsRaised relies on.
const ServerOptions kQuiet{.access_log = [](std::string_view) {}};

// Each handler echoes some part of the request or builds one particular reply shape for a test to
// inspect. The fallback answers any request no route matches with a JSON 404, which several tests
// use as proof that a request got past the connection layer.
void Routes(Router& r) {
  r.Get("/json", [](Context& ctx) {
    json::Value v = json::Value::object();
    v["message"] = "hello <world>";
    // The two lookups use different letter cases. A header that was not sent reads as an empty
    // string, and a header sent as "Accept-Encoding" is still found, so the lookup ignores case.
    v["range_seen"] = ctx.Header("Range");
    v["encoding_seen"] = ctx.Header("accept-encoding");
    ctx.JSON(200, v);
  });
  r.Post("/echo", [](Context& ctx) {
    // RequestDataReachesTheHandler expects the first of two q values, decoded ('+' becomes a
    // space, %21 becomes '!'), and the first entry of X-Forwarded-For as the client IP.
    ctx.Data(201, "text/plain", ctx.Body() + "|" + ctx.Query("q") + "|" + ctx.ClientIP());
  });
  r.Post("/type", [](Context& ctx) {
    ctx.Data(200, "text/plain", ctx.Header("content-type") + "|" + ctx.Body());
  });
  r.Get("/crash", [](Context& ctx) {
    // The header and the JSON body are both set before the throw.
    // CrashIsAnswered500WithoutBodyAndServingGoesOn expects the header to survive in the 500
    // reply, while the body and its Content-Type are dropped.
    ctx.SetHeader("Content-Disposition", "attachment");
    ctx.JSON(200, json::Value::object());
    throw std::runtime_error("boom in handler");
  });
  r.Get("/header", [](Context& ctx) {
    // Holds a CR LF pair and a lone LF. HeaderValuesNeverBreakTheHead expects each of these
    // characters to become a space: "a\r\nX-Evil: 1\nb" becomes "a  X-Evil: 1 b".
    ctx.SetHeader("X-Name", "a\r\nX-Evil: 1\nb");
    ctx.Status(204);
  });
  r.Get("/errors", [](Context& ctx) {
    // Both attached messages appear in this request's access line, joined by "; " (see
    // AccessLineOnStandardOutput).
    ctx.AttachError("first failure");
    ctx.AttachError("second failure");
    ctx.JSONError(500, "internal error");
  });
  r.SetFallback([](Context& ctx) { ctx.JSONError(404, "not found"); });
}

TEST(ServerTest, JSONRepliesCarryTheirContentType) {
  TestServer server(Routes, kQuiet);
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body,
            R"({"message":"hello \u003cworld\u003e","range_seen":"","encoding_seen":""})");
}

TEST(ServerTest, KeptAliveConnectionAnswersEveryRequest) {
  TestServer server(Routes, kQuiet);
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  client.set_read_timeout(5);
  // Heads of equal, shorter and longer length than the one before on one connection.
  const char* paths[] = {"/json", "/json", "/j", "/json?a=1", "/json", "/json?abcdefghij=1"};
  for (const char* path : paths) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    // "/j" matches no route, so the fallback answers 404 and the connection stays usable for the
    // requests after it.
    EXPECT_EQ(res->status, std::string(path) == "/j" ? 404 : 200) << path;
  }
  // A request with a body, sent after six reused heads, must still be framed correctly on the same
  // connection.
  auto posted = client.Post("/echo?q=x", "body", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 201);
  auto after = client.Get("/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(ServerTest, RangeNeverSlicesAReplyAndEncodingIsLeftAlone) {
  TestServer server(Routes, kQuiet);
  httplib::Client client("127.0.0.1", server.port());
  // A valid range, a malformed one, a reversed one and a multi-range. None of them makes the reply
  // partial, and the handler still sees each raw value.
  for (const char* range : {"bytes=0-1", "bytes=abc", "bytes=5-1", "bytes=0-1,3-4"}) {
    SCOPED_TRACE(range);
    auto res = client.Get("/json", {{"Range", range}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Content-Range"));
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    const auto body = nlohmann::json::parse(res->body);
    EXPECT_EQ(body["message"], "hello <world>");
    EXPECT_EQ(body["range_seen"], range);  // handlers still see the header
    EXPECT_EQ(body["encoding_seen"], "gzip");
  }
}

TEST(ServerTest, RequestDataReachesTheHandler) {
  TestServer server(Routes, kQuiet);
  httplib::Client client("127.0.0.1", server.port());
  client.set_url_encode(false);  // send the query as written
  auto res = client.Post("/echo?q=a+b%21&q=second", "payload", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "payload|a b!|127.0.0.1");
  // No query and an empty body, so only the client part is filled: the first X-Forwarded-For
  // address is taken as the client.
  res = client.Post("/echo", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "||203.0.113.7");
}

// The engine would parse form bodies by their Content-Type (refusing one of
// more than 8 KiB, or multipart it cannot parse) before the handler runs.
TEST(ServerTest, BodiesReachTheHandlerWhateverTheirContentType) {
  TestServer server(Routes, kQuiet);
  httplib::Client client("127.0.0.1", server.port());
  // About 20000 bytes, above the 8 KiB form limit named above but below max_body_bytes.
  const std::string body = "{\"a\":\"" + std::string(20000, 'x') + "\"}";
  for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=z",
                           "application/json"}) {
    SCOPED_TRACE(type);
    auto res = client.Post("/type", body, type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::string(type) + "|" + body);
  }
}

TEST(ServerTest, CrashIsAnswered500WithoutBodyAndServingGoesOn) {
  TestServer server(Routes, kQuiet);
  httplib::Client client("127.0.0.1", server.port());
  // Collects standard error while the crash is served, so the thrown message can be looked for
  // afterwards.
  std::string stderr_text = base::testing::CaptureFd(2, [&] {
    auto res = client.Get("/crash");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
    EXPECT_FALSE(res->has_header("Content-Type"));
    EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment");
  });
  EXPECT_NE(stderr_text.find("boom in handler"), std::string::npos) << stderr_text;
  auto res = client.Get("/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ServerTest, HeaderValuesNeverBreakTheHead) {
  TestServer server(Routes, kQuiet);
  // Connection: close makes the server end the connection, so RawExchange can read the whole
  // reply.
  const std::string reply = testing::RawExchange(
      server.port(), "GET /header HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 204");
  EXPECT_EQ(testing::RawHeader(reply, "X-Name"), "a  X-Evil: 1 b");
  EXPECT_EQ(testing::RawHeader(reply, "X-Evil"), "");
}

TEST(ServerTest, HeadAnswersLikeGetWithoutBody) {
  TestServer server(Routes, kQuiet);
  const std::string reply = testing::RawExchange(
      server.port(), "HEAD /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(testing::RawHeader(reply, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(testing::RawBody(reply), "");
}

TEST(ServerTest, AccessLineOnStandardOutput) {
  const std::string out = base::testing::CaptureFd(1, [] {
    // No options are given, so access lines go to base::PrintStdout and are captured from
    // descriptor 1.
    TestServer server(Routes);
    httplib::Client client("127.0.0.1", server.port());
    auto res = client.Get("/nothing?x=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, R"({"error":"not found"})");
    res = client.Get("/errors", {{"X-Real-IP", "198.51.100.2"}});
    ASSERT_TRUE(res);
    server.StopAndWait();  // every access line is written by now
  });
  const auto lines = base::testing::SplitLines(out);
  // Two lines, one for each request.
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0].rfind("[HTTP] ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" | 404 | "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ms | "), std::string::npos) << lines[0];
  // The client address is right-aligned and the method left-padded ("GET" plus six spaces), so the
  // columns have the same width in every line; the target follows in quotes.
  EXPECT_NE(lines[0].find("|       127.0.0.1 | GET      \"/nothing?x=1\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" | 500 | "), std::string::npos) << lines[1];
  // X-Real-IP names the client here. The attached errors follow the target, joined in the order
  // they were attached.
  EXPECT_NE(
      lines[1].find("|    198.51.100.2 | GET      \"/errors\" | first failure; second failure"),
      std::string::npos)
      << lines[1];
}

TEST(ServerTest, HandlersLearnWhenTheClientLeaves) {
  // The handler runs on a server thread; the promise hands its two observations back to the test
  // thread.
  std::promise<std::pair<bool, bool>> seen;
  TestServer server(
      [&](Router& r) {
        r.Get("/wait", [&](Context& ctx) {
          // Waits up to 20 s for the request's context to end; the test expects it to end, because
          // the client hangs up.
          const bool ended = ctx.Done().WaitFor(std::chrono::seconds(20));
          seen.set_value({ended, ctx.ClientGone()});
        });
      },
      kQuiet);
  // The client sends its request and hangs up without waiting for the reply.
  base::UniqueFd fd = server.ConnectRaw();
  ASSERT_TRUE(fd.valid());
  const std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // The socket is closed right after the send, while the handler is still waiting; this is the
  // hang-up the server must notice.
  fd.reset();
  auto result = seen.get_future().get();
  EXPECT_TRUE(result.first);
  EXPECT_TRUE(result.second);
}

TEST(ServerTest, DoneEndsWhenTheHandlerReturns) {
  // Keeps a copy of the request's Done context, so it can be inspected after the handler has
  // returned.
  std::optional<base::Context> kept;
  TestServer server(
      [&](Router& r) {
        r.Get("/x", [&](Context& ctx) {
          kept = ctx.Done();
          EXPECT_FALSE(kept->IsCancelled());
          ctx.Status(204);
        });
      },
      kQuiet);
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/x");
  ASSERT_TRUE(res);
  // Makes sure the server has finished with the request before the kept context is checked.
  server.StopAndWait();
  ASSERT_TRUE(kept.has_value());
  // The copy shares the cancellation: it was live inside the handler and is cancelled once the
  // request is over.
  EXPECT_TRUE(kept->IsCancelled());
}

TEST(ServerTest, OddPathsReachTheFallback) {
  TestServer server(Routes, kQuiet);
  httplib::Client client("127.0.0.1", server.port());
  client.set_url_encode(false);
  // A decoded line break, and a path near the engine's length limit.
  for (const std::string& target : {std::string("/a%0Ab"), "/" + std::string(8000, 'x')}) {
    auto res = client.Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, R"({"error":"not found"})");
  }
}

// A method no route uses meets the fallback as an unknown path does; the
// two the layer does not speak are refused by it; a later minor version of
// HTTP/1 is served as HTTP/1.1, a later major one refused.
TEST(ServerTest, MethodsNoRouteUsesReachTheFallbackAndTunnelsAreRefused) {
  TestServer server(Routes, kQuiet);
  struct Case {
    std::string request_line;
    std::string status_line;
    std::string body;
  };
  // Lowercase "get" is a separate method that no route uses. OPTIONS * also reaches the fallback.
  // Both CONNECT forms and PRI are refused with 400. HTTP/1.2 is answered with an HTTP/1.1 status
  // line, and HTTP/2.0 with 505.
  const std::vector<Case> cases = {
      {"FOO /json HTTP/1.1", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
      {"get /json HTTP/1.1", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
      {"TRACE /json HTTP/1.1", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
      {"PATCH /json HTTP/1.1", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
      {"OPTIONS * HTTP/1.1", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
      {"CONNECT x:443 HTTP/1.1", "HTTP/1.1 400 Bad Request", R"({"error":"bad request"})"},
      {"CONNECT /json HTTP/1.1", "HTTP/1.1 400 Bad Request", R"({"error":"bad request"})"},
      {"PRI /json HTTP/1.1", "HTTP/1.1 400 Bad Request", R"({"error":"bad request"})"},
      {"GET /json HTTP/1.2", "HTTP/1.1 200 OK", ""},
      {"GET /json HTTP/2.0", "HTTP/1.1 505 HTTP Version Not Supported",
       R"({"error":"http version not supported"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_line);
    const std::string reply = testing::RawExchange(
        server.port(), c.request_line + "\r\nHost: x:443\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line);
    // An empty body in a case means the body is not checked; this is the 200 JSON case.
    if (!c.body.empty()) {
      EXPECT_EQ(testing::RawBody(reply), c.body);
    }
  }
}

// The time bounds of a connection, shortened so that a test can wait for them.
TEST(ServerTest, ConnectionsThatSendTooSlowlyOrNothingAreEnded) {
  // Both time bounds are cut to one second, so the five-second waits below leave a wide margin.
  const ServerOptions options{.keep_alive_timeout = std::chrono::seconds(1),
                              .read_timeout = std::chrono::seconds(1),
                              .access_log = [](std::string_view) {}};
  TestServer server(Routes, options);
  const auto bound = std::chrono::seconds(5);

  // Silent from the start, and silent after a first request: closed without a word.
  testing::RawConnection silent(server.port());
  testing::RawConnection after_one(server.port());
  ASSERT_TRUE(after_one.Send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(after_one.ReadReply(bound).status, 200);
  // silent was opened first, so its keep-alive timer has been running at least as long as
  // after_one's.
  EXPECT_TRUE(silent.ClosedWithin(bound));
  EXPECT_TRUE(after_one.ClosedWithin(bound));

  // A head, and a body, that trickle in past the bound: 408 and closed,
  // however steadily the bytes keep coming.
  for (const std::string start :
       {"GET /json HTTP/1.1\r\nX-Slow: ",
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"}) {
    SCOPED_TRACE(start);
    testing::RawConnection slow(server.port());
    ASSERT_TRUE(slow.Send(start));
    const auto begin = std::chrono::steady_clock::now();
    testing::RawConnection::Reply reply;
    // Sends one byte roughly every 200 ms, up to 50 times (about 10 s). The connection is never
    // idle, so only read_timeout can end it.
    for (int i = 0; i < 50 && !reply.complete; ++i) {
      slow.Send("a");
      reply = slow.ReadReply(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 408);
    EXPECT_EQ(testing::RawHeader(reply.head, "Connection"), "close");
    // Getting the 408 within 5 s shows the one-second read bound counts from the first byte and is
    // not restarted by each new byte.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, bound);
    EXPECT_TRUE(slow.ClosedWithin(bound));
  }
}

TEST(ServerTest, KeepAliveEndsAfterItsCountAndPipelinedRequestsAreAnsweredInOrder) {
  // With a count of 3, the third pipelined reply is the last one and must say "Connection: close".
  const ServerOptions options{.keep_alive_max_count = 3, .access_log = [](std::string_view) {}};
  TestServer server(Routes, options);
  testing::RawConnection conn(server.port());
  // Three requests in one send, the second with a body.
  ASSERT_TRUE(
      conn.Send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n"
                "POST /echo?q=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
                "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto bound = std::chrono::seconds(5);
  testing::RawConnection::Reply first = conn.ReadReply(bound);
  testing::RawConnection::Reply second = conn.ReadReply(bound);
  testing::RawConnection::Reply third = conn.ReadReply(bound);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, "body|2|127.0.0.1");
  EXPECT_EQ(third.status, 404);
  // Replies before the last one carry no Connection header at all.
  EXPECT_EQ(testing::RawHeader(first.head, "Connection"), "");
  EXPECT_EQ(testing::RawHeader(third.head, "Connection"), "close");
  EXPECT_TRUE(conn.ClosedWithin(bound));
}

// The longest request line and header line the layer lets through are ones
// the engine parses; one byte more is refused before the engine sees it.
TEST(ServerTest, LongestLinesAreServedAndLongerOnesRefused) {
  TestServer server(Routes, kQuiet);
  const auto bound = std::chrono::seconds(5);
  const std::string line_end = " HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string request;
    int status;
  };
  // "GET /" plus " HTTP/1.1" is 14 bytes, so the first request line is exactly 8190 bytes and the
  // second 8191. In the same way, "X-A: " is 5 bytes, so the header lines are 8190 and 8191 bytes.
  const std::vector<Case> cases = {
      {"GET /" + std::string(8190 - 14, 'p') + line_end, 404},
      {"GET /" + std::string(8191 - 14, 'p') + line_end, 414},
      {"GET /json HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(8190 - 5, 'h') + "\r\n\r\n", 200},
      {"GET /json HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(8191 - 5, 'h') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    testing::RawConnection conn(server.port());
    ASSERT_TRUE(conn.Send(c.request));
    const testing::RawConnection::Reply reply = conn.ReadReply(bound);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    // The 414 and 431 refusals must end the connection; the 404 and 200 cases are not checked for
    // it.
    if (c.status >= 414) {
      EXPECT_EQ(testing::RawHeader(reply.head, "Connection"), "close");
    }
  }
}

// A refusal for a line's or the head's length names the method, target and
// client of the lines that arrived before it.
TEST(ServerTest, RefusalAccessLinesNameWhatArrivedBeforeTheLimit) {
  std::mutex mu;
  std::vector<std::string> lines;
  // A 1024-byte head limit lets the second case fail on head length alone. The mutex guards the
  // collector because access lines may be written from server threads.
  ServerOptions options{.max_head_bytes = 1024, .access_log = [&](std::string_view line) {
                          std::lock_guard<std::mutex> lock(mu);
                          lines.emplace_back(line);
                        }};
  const struct {
    std::string request;
    std::string want;
  } cases[] = {
      {"GET /json HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9\r\nX-A: " +
           std::string(8191 - 5, 'h') + "\r\n\r\n",
       "|     203.0.113.9 | GET      \"/json\""},
      {"POST /echo?q=1 HTTP/1.1\r\nHost: x\r\nX-Real-IP: 198.51.100.2\r\nX-B: " +
           std::string(2000, 'h'),
       "|    198.51.100.2 | POST     \"/echo?q=1\""},
  };
  {
    TestServer server(Routes, options);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want);
      testing::RawConnection conn(server.port());
      ASSERT_TRUE(conn.Send(c.request));
      const testing::RawConnection::Reply reply = conn.ReadReply(std::chrono::seconds(5));
      ASSERT_TRUE(reply.complete);
      EXPECT_EQ(reply.status, 431);
    }
    // Runs inside the scope, so every line has been collected before the server is destroyed and
    // the lines are read.
    server.StopAndWait();  // every access line is written by now
  }
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(" | 431 | "), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(cases[i].want), std::string::npos) << lines[i];
  }
}

TEST(ServerTest, ListeningOnATakenPortFails) {
  TestServer first(Routes, kQuiet);
  // A second server binds the first server's port, which is still in use.
  Server second(kQuiet);
  const base::Status st = second.Bind("127.0.0.1", first.port());
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_TRUE(st.Is(base::ErrorKind::kIO));
  EXPECT_EQ(st.message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                              ": bind: address already in use");
  // Listen reports the same and does not serve.
  EXPECT_EQ(second.Listen("127.0.0.1", first.port()).message(), st.message());
}

// The backlog of the TCP socket listening on 127.0.0.1:`port`, as the
// kernel's socket diagnostics report it (for a listening socket the write
// queue field holds the largest accept queue); -1 when no such socket is
// reported, with the reason in `why`.
long long ListenBacklog(int port, std::string* why) {
  const base::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  const int fd = diag.get();
  if (fd < 0) {
    *why = std::string("netlink socket: ") + std::strerror(errno);
    return -1;
  }
  // A five-second receive timeout, so recv cannot block forever if the kernel never sends the end
  // of the dump.
  const timeval timeout{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // A bitmask of TCP states; only listening sockets are asked for.
  query.request.idiag_states = 1u << TCP_LISTEN;
  query.request.id.idiag_sport = htons(static_cast<uint16_t>(port));
  long long backlog = -1;
  *why = "no listening socket reported on port " + std::to_string(port);
  if (::send(fd, &query, sizeof(query), 0) != static_cast<ssize_t>(sizeof(query))) {
    *why = std::string("netlink send: ") + std::strerror(errno);
    return -1;
  }
  // Aligned so the start of the buffer can be read as an nlmsghdr.
  alignas(nlmsghdr) char buffer[16384];
  bool done = false;
  // A dump of the listening sockets ends with NLMSG_DONE; bounded in replies.
  for (int reply = 0; reply < 1000 && !done; ++reply) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      *why = std::string("netlink recv: ") + (n < 0 ? std::strerror(errno) : "closed");
      break;
    }
    // NLMSG_OK and NLMSG_NEXT walk the messages inside the received byte count, shrinking left as
    // they go.
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_type == NLMSG_ERROR) *why = "netlink reported an error";
        done = true;
        break;
      }
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The port is compared again on every reply; if several match, the last one wins.
      if (ntohs(diag->id.idiag_sport) == port) backlog = diag->idiag_wqueue;
    }
  }
  return backlog;
}

TEST(ServerTest, ListenBacklogIsRaised) {
  TestServer server(Routes, kQuiet);
  std::string why;
  const long long backlog = ListenBacklog(server.port(), &why);
  ASSERT_GE(backlog, 0) << why;
  // TestServer leaves the backlog at the 1024 default, so the reported queue size must be at least
  // that.
  EXPECT_GE(backlog, 1024);
}

}  // namespace
}  // namespace web
