#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/testing/status_matchers.h"
#include "web/context.h"
#include "web/test_server.h"
#include "web/testing/raw_request.h"

namespace web {
namespace {

using base::testing::IsOk;
using ::testing::Not;

const ServerOptions kQuiet{.access_log = [](std::string_view) {}};

// The text of piece i of the test bodies: distinct bytes per piece, so that a
// piece lost, repeated or cut shows in the comparison.
std::string Piece(int i, size_t size) {
  std::string piece(size, static_cast<char>('a' + i % 26));
  piece.front() = '<';
  piece.back() = '>';
  return piece;
}

// Pieces 0..count-1 of `size` bytes; counts the pieces it produced.
Context::BodyPieces CountedPieces(int count, size_t size, std::shared_ptr<std::atomic<int>> made) {
  return [count, size, made](std::string* out) -> base::StatusOr<bool> {
    const int i = (*made)++;
    out->append(Piece(i, size));
    return i + 1 < count;
  };
}

std::string Expected(int count, size_t size) {
  std::string all;
  for (int i = 0; i < count; ++i) all += Piece(i, size);
  return all;
}

// A chunked body decoded: its bytes and whether the closing chunk came.
struct Dechunked {
  std::string body;
  bool complete = false;
};
Dechunked Dechunk(const std::string& raw) {
  Dechunked out;
  size_t at = 0;
  while (true) {
    const size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return out;
    const size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (size == 0) {
      out.complete = raw.compare(eol, 4, "\r\n\r\n") == 0;
      return out;
    }
    if (eol + 2 + size + 2 > raw.size()) {
      out.body += raw.substr(eol + 2);  // cut inside the chunk
      return out;
    }
    out.body += raw.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

std::string Request(const std::string& method, const std::string& path,
                    const std::string& extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n";
}

class StreamedReplyTest : public ::testing::Test {
 protected:
  // Pieces produced by the test's handler.
  std::shared_ptr<std::atomic<int>> made_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(StreamedReplyTest, ManyPiecesGoOutChunkedAndWhole) {
  auto made = made_;
  TestServer server(
      [made](Router& r) {
        r.Get("/many", [made](Context& ctx) {
          ASSERT_THAT(
              ctx.Stream(201, "application/json; charset=utf-8", CountedPieces(40, 100000, made)),
              IsOk());
          // Only the first piece is made while the handler runs.
          EXPECT_EQ(made->load(), 1);
        });
      },
      kQuiet);
  const std::string reply = testing::RawExchange(server.port(), Request("GET", "/many"));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 201");
  EXPECT_EQ(testing::RawHeader(reply, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(testing::RawHeader(reply, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(testing::RawHeader(reply, "Content-Length"), "");
  const Dechunked got = Dechunk(testing::RawBody(reply));
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.body, Expected(40, 100000));
  EXPECT_EQ(made->load(), 40);

  // httplib's own client reads the same body; a Range header slices nothing.
  httplib::Client client("127.0.0.1", server.port());
  for (const char* range : {"", "bytes=0-9", "bytes=100-"}) {
    SCOPED_TRACE(range);
    made->store(0);
    httplib::Headers headers;
    if (*range != '\0') headers.emplace("Range", range);
    auto res = client.Get("/many", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_FALSE(res->has_header("Content-Range"));
    EXPECT_EQ(res->body, Expected(40, 100000));
  }
}

TEST_F(StreamedReplyTest, OnePieceAndHeadAreAnsweredWhole) {
  auto made = made_;
  TestServer server(
      [made](Router& r) {
        r.Get("/one", [made](Context& ctx) {
          ASSERT_THAT(ctx.Stream(200, "text/plain", CountedPieces(1, 10, made)), IsOk());
        });
        r.Get("/many", [made](Context& ctx) {
          ASSERT_THAT(ctx.Stream(200, "text/plain", CountedPieces(5, 1000, made)), IsOk());
        });
      },
      kQuiet);
  std::string reply = testing::RawExchange(server.port(), Request("GET", "/one"));
  EXPECT_EQ(testing::RawHeader(reply, "Content-Length"), "10");
  EXPECT_EQ(testing::RawHeader(reply, "Transfer-Encoding"), "");
  EXPECT_EQ(testing::RawBody(reply), Piece(0, 10));

  // HEAD produces every piece and announces the whole length.
  made->store(0);
  reply = testing::RawExchange(server.port(), Request("HEAD", "/many"));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(testing::RawHeader(reply, "Content-Length"), "5000");
  EXPECT_EQ(testing::RawHeader(reply, "Transfer-Encoding"), "");
  EXPECT_EQ(testing::RawBody(reply), "");
  EXPECT_EQ(made->load(), 5);
}

TEST_F(StreamedReplyTest, FirstPieceFailureLeavesTheAnswerToTheHandler) {
  TestServer server(
      [](Router& r) {
        r.Get("/fails", [](Context& ctx) {
          base::Status st = ctx.Stream(200, "text/plain", [](std::string* out) {
            out->append("never sent");
            return base::StatusOr<bool>(base::DatabaseError("disk gone"));
          });
          ASSERT_THAT(st, Not(IsOk()));
          EXPECT_EQ(st.message(), "disk gone");
          ctx.JSONError(500, "query failed: " + st.message());
        });
        // A later reply call replaces a stream set up before it.
        r.Get("/replaced", [](Context& ctx) {
          auto made = std::make_shared<std::atomic<int>>(0);
          ASSERT_THAT(ctx.Stream(200, "text/plain", CountedPieces(3, 10, made)), IsOk());
          ctx.JSONError(409, "changed my mind");
        });
      },
      kQuiet);
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/fails");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body, R"({"error":"query failed: disk gone"})");

  const std::string reply = testing::RawExchange(server.port(), Request("GET", "/replaced"));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 409");
  EXPECT_EQ(testing::RawHeader(reply, "Transfer-Encoding"), "");
  EXPECT_EQ(testing::RawBody(reply), R"({"error":"changed my mind"})");
}

TEST_F(StreamedReplyTest, LaterFailureCutsTheReplyAndClosesTheConnection) {
  auto made = made_;
  TestServer server(
      [made](Router& r) {
        r.Get("/cut", [made](Context& ctx) {
          ASSERT_THAT(ctx.Stream(200, "text/plain",
                                 [made](std::string* out) -> base::StatusOr<bool> {
                                   const int i = (*made)++;
                                   if (i == 2) return base::DatabaseError("disk gone");
                                   out->append(Piece(i, 1000));
                                   return true;
                                 }),
                      IsOk());
        });
      },
      kQuiet);
  // Keep-alive requested: the cut still closes the connection (RawExchange
  // returns when the server closes).
  const std::string reply = testing::RawExchange(
      server.port(), "GET /cut HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  const Dechunked got = Dechunk(testing::RawBody(reply));
  EXPECT_FALSE(got.complete);
  EXPECT_EQ(got.body, Expected(2, 1000));
  EXPECT_EQ(made->load(), 3);  // not called again after the failure

  made->store(0);
  httplib::Client client("127.0.0.1", server.port());
  EXPECT_FALSE(client.Get("/cut"));  // the client sees a broken reply, not a short one
}

// The producer's state is released once the client has gone, and it is not
// asked for more.
TEST_F(StreamedReplyTest, ClientGoingAwayEndsTheProduction) {
  struct Released {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto released = std::make_shared<Released>();
  struct Guard {
    explicit Guard(std::shared_ptr<Released> r) : released(std::move(r)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    std::shared_ptr<Released> released;
    ~Guard() {
      std::lock_guard<std::mutex> lock(released->mu);
      released->done = true;
      released->cv.notify_all();
    }
  };
  auto made = made_;
  TestServer server(
      [made, released](Router& r) {
        r.Get("/endless", [made, released](Context& ctx) {
          auto guard = std::make_shared<Guard>(released);
          ASSERT_THAT(ctx.Stream(200, "application/octet-stream",
                                 [made, guard](std::string* out) -> base::StatusOr<bool> {
                                   out->append(Piece((*made)++, 65536));
                                   return true;  // never ends by itself
                                 }),
                      IsOk());
        });
      },
      kQuiet);

  base::UniqueFd fd = server.ConnectRaw();
  ASSERT_TRUE(fd.valid());
  const std::string request = Request("GET", "/endless");
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Some of the body arrives...
  std::string got;
  char buf[65536];
  while (got.size() < 200000) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  // ...then the client leaves without reading the rest (a reset, since
  // unread data is pending).
  fd.reset();

  std::unique_lock<std::mutex> lock(released->mu);
  // A deadline for a broken build, not a guess of how long it takes.
  ASSERT_TRUE(released->cv.wait_for(lock, std::chrono::seconds(60), [&] { return released->done; }))
      << "still producing after the client left: " << made->load() << " pieces";
  const int final_count = made->load();
  lock.unlock();
  // Serving goes on.
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/nothing-here");
  ASSERT_TRUE(res);
  EXPECT_EQ(made->load(), final_count);
}

}  // namespace
}  // namespace web
