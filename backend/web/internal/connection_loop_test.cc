// How the event loop writes replies: slow readers that keep moving are never
// cut, stalled ones are closed after the write time-out, no thread waits on
// a client nor on another connection's handler, and pipelined requests are
// answered in order.
#include "web/internal/connection_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/socket_queues.h"
#include "base/testing/status_matchers.h"
#include "web/context.h"
#include "web/test_server.h"
#include "web/testing/access_lines.h"
#include "web/testing/raw_request.h"

namespace web {
namespace {

using base::testing::IsOk;

namespace fs = std::filesystem;

constexpr size_t kBig = 16 * 1024 * 1024;
constexpr size_t kPiece = 256 * 1024;  // of the streamed reply
// A deadline for a broken build, not a guess of how long anything takes.
constexpr auto kBound = std::chrono::seconds(30);

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// A receive buffer small enough that the client's reading paces the reply.
constexpr int kSmallBuffer = 64 * 1024;

std::string GetRequest(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

class ConnectionLoopTest : public ::testing::Test {
 protected:
  ConnectionLoopTest() {
    char tmpl[] = "/tmp/web_loop_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ + "/big.bin") << Pattern(kBig);
  }
  ~ConnectionLoopTest() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // A server with one worker and the given write time-out.
  void StartServer(std::chrono::milliseconds write_timeout) {
    ServerOptions options;
    options.threads = 1;
    options.write_timeout = write_timeout;
    options.access_log = [this](std::string_view line) { access_.Add(line); };
    server_ = std::make_unique<TestServer>(
        [this](Router& r) {
          r.Get("/file", [this](Context& ctx) { ctx.File(dir_ + "/big.bin"); });
          r.Get("/bytes", [](Context& ctx) { ctx.Data(200, "text/plain", Pattern(kBig)); });
          r.Get("/stream", [](Context& ctx) {
            auto left = std::make_shared<size_t>(kBig / kPiece);
            ASSERT_THAT(ctx.Stream(200, "text/plain",
                                   [left](std::string* out) -> base::StatusOr<bool> {
                                     out->append(Pattern(kPiece));
                                     return --*left > 0;
                                   }),
                        IsOk());
          });
          r.Get("/small", [](Context& ctx) { ctx.Data(200, "text/plain", "small"); });
        },
        options);
  }

  // A connection with a small receive buffer (the client's reading paces
  // the reply) that has sent a GET of `path`.
  std::unique_ptr<testing::RawConnection> Get(const std::string& path) {
    auto conn = std::make_unique<testing::RawConnection>(server_->port(), kSmallBuffer);
    EXPECT_TRUE(conn->Send(GetRequest(path)));
    return conn;
  }

  std::string dir_;
  testing::AccessLines access_;
  std::unique_ptr<TestServer> server_;
};

// A chunked body decoded (the test's pieces are never cut).
std::string Dechunk(const std::string& raw) {
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return out;
    const size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (size == 0) return out;
    out.append(raw, eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

// The body of /stream: kBig bytes in pieces of kPiece.
std::string StreamedBody() {
  std::string all;
  for (size_t i = 0; i < kBig / kPiece; ++i) all += Pattern(kPiece);
  return all;
}

// Reads everything until the server ends the connection, pausing after
// each piece when `pause` is not zero.
std::string ReadToEnd(int fd, std::chrono::milliseconds pause = {}) {
  std::string got;
  char buf[32 * 1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
    got.append(buf, static_cast<size_t>(n));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return got;
}

// The whole transfer takes many write time-outs, but no wait for the client
// lasts one: each byte the client takes counts as progress.
TEST_F(ConnectionLoopTest, SlowReaderThatKeepsMovingIsNotCut) {
  StartServer(std::chrono::seconds(1));
  for (const char* path : {"/file", "/bytes", "/stream"}) {
    SCOPED_TRACE(path);
    const std::string got = ReadToEnd(Get(path)->fd(), std::chrono::milliseconds(5));
    const bool streamed = std::string(path) == "/stream";
    const std::string body = streamed ? Dechunk(testing::RawBody(got)) : testing::RawBody(got);
    EXPECT_EQ(body.size(), kBig);
    EXPECT_TRUE(body == (streamed ? StreamedBody() : Pattern(kBig)));
  }
}

// A reader so slow that the socket never becomes writable within the write
// time-out (the reply waits in a large send buffer) still takes bytes all the
// time: that is progress, and the reply goes on. Each pause is far shorter
// than the time-out; the whole slow phase lasts several of them.
TEST_F(ConnectionLoopTest, ReaderSlowerThanTheSendBufferDrainsIsNotCut) {
  StartServer(std::chrono::seconds(1));
  const auto conn = std::make_unique<testing::RawConnection>(server_->port(), 4096);
  ASSERT_TRUE(conn->Send(GetRequest("/file")));
  std::string got;
  char buf[1024];
  const auto slow_until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < slow_until) {
    const ssize_t n = ::recv(conn->fd(), buf, sizeof(buf), 0);
    ASSERT_GT(n, 0) << "cut after " << got.size() << " bytes";
    got.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  got += ReadToEnd(conn->fd());
  EXPECT_EQ(testing::RawBody(got).size(), kBig);
}

// A client that stops reading is closed once it has accepted nothing for
// the write time-out; the access line of a file or streamed reply is written
// then (that of a reply of bytes is written before the reply).
TEST_F(ConnectionLoopTest, StalledReaderIsClosedAfterTheWriteTimeout) {
  StartServer(std::chrono::milliseconds(300));
  for (const char* path : {"/file", "/stream"}) {
    SCOPED_TRACE(path);
    const auto conn = Get(path);
    ASSERT_TRUE(access_.WaitFor("\"" + std::string(path) + "\""));
    // What the buffers held, then the end.
    EXPECT_LT(ReadToEnd(conn->fd()).size(), kBig);
  }
}

// With one worker, a client that does not read its big reply holds no
// worker: another client is answered meanwhile.
TEST_F(ConnectionLoopTest, WorkerIsFreeWhileAClientStallsOnABigReply) {
  StartServer(std::chrono::seconds(60));
  for (const char* path : {"/file", "/bytes", "/stream"}) {
    SCOPED_TRACE(path);
    const auto stalled = Get(path);
    testing::RawConnection other(server_->port());
    ASSERT_TRUE(other.Send(GetRequest("/small")));
    const testing::RawConnection::Reply reply = other.ReadReply(kBound);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "small");
  }
}

// A client that leaves in the middle of a reply (a reset, with bytes unread)
// ends only its connection: the process lives on and serves the next one.
TEST_F(ConnectionLoopTest, ClientLeavingMidReplyLeavesTheServerServing) {
  StartServer(std::chrono::seconds(60));
  for (const char* path : {"/file", "/bytes", "/stream"}) {
    SCOPED_TRACE(path);
    {
      const auto leaving = Get(path);
      char buf[4096];
      ASSERT_GT(::recv(leaving->fd(), buf, sizeof(buf), 0), 0);
    }
    ASSERT_TRUE(access_.WaitFor("\"" + std::string(path) + "\""));
    testing::RawConnection next(server_->port());
    ASSERT_TRUE(next.Send(GetRequest("/small")));
    EXPECT_EQ(next.ReadReply(kBound).body, "small");
  }
}

// A handler that waits holds only the thread it runs on: with one event
// loop whose two serving threads both wait in handlers, a spare takes over
// and the loop's other connections are still read and answered (requests,
// and a reply of several turns) while they wait.
TEST(ConnectionLoopThreadsTest, HandlersThatWaitHoldOnlyTheirThreads) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  ServerOptions options;
  options.readers = 1;
  options.threads = 3;
  TestServer server(
      [&](Router& r) {
        r.Get("/wait", [&](Context& ctx) {
          std::unique_lock<std::mutex> lock(mu);
          ++entered;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
          ctx.Data(200, "text/plain", "waited");
        });
        r.Get("/small", [](Context& ctx) { ctx.Data(200, "text/plain", "small"); });
        r.Get("/bytes", [](Context& ctx) { ctx.Data(200, "text/plain", Pattern(kBig)); });
      },
      options);
  std::vector<std::unique_ptr<testing::RawConnection>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<testing::RawConnection>(server.port()));
    ASSERT_TRUE(waiting.back()->Send(GetRequest("/wait")));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return entered == 2; }));
  }
  for (const char* path : {"/small", "/bytes", "/small"}) {
    SCOPED_TRACE(path);
    testing::RawConnection other(server.port(), kSmallBuffer);
    ASSERT_TRUE(other.Send(GetRequest(path)));
    const testing::RawConnection::Reply reply = other.ReadReply(kBound);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 200);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (const auto& conn : waiting) EXPECT_EQ(conn->ReadReply(kBound).body, "waited");
}

// Heavy routes run on their share of the threads: with one event loop of
// four threads and a share of one, the one heavy handler waits, more heavy
// requests than the loop has threads have been read and wait in line, and
// light requests are still answered; let go, the heavy requests run one at
// a time and each is answered.
TEST(ConnectionLoopThreadsTest, HeavyRequestsBeyondTheirShareWaitHoldingNoThread) {
  constexpr int kHeavy = 12;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int most_running = 0;
  bool release = false;
  ServerOptions options;
  options.readers = 1;
  options.threads = 4;
  options.heavy_threads = 1;
  options.access_log = [](std::string_view) {};
  TestServer server(
      [&](Router& r) {
        r.Add(
            "GET", "/heavy",
            [&](Context& ctx) {
              std::unique_lock<std::mutex> lock(mu);
              most_running = std::max(most_running, ++running);
              cv.notify_all();
              cv.wait(lock, [&] { return release; });
              --running;
              ctx.Data(200, "text/plain", "heavy");
            },
            RouteLoad::kHeavy);
        r.Get("/small", [](Context& ctx) { ctx.Data(200, "text/plain", "small"); });
      },
      options);
  std::vector<std::unique_ptr<testing::RawConnection>> heavy;
  for (int i = 0; i < kHeavy; ++i) {
    heavy.push_back(std::make_unique<testing::RawConnection>(server.port()));
    ASSERT_TRUE(heavy.back()->Send(GetRequest("/heavy")));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return running == 1; }));
  }
  // Every heavy request has been read (and so routed, and put in line).
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (true) {
    const std::vector<uint64_t> unread = base::testing::UnreadAtServer(server.port());
    if (unread.size() == kHeavy &&
        std::all_of(unread.begin(), unread.end(), [](uint64_t n) { return n == 0; })) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "heavy requests left unread";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < 3; ++i) {
    testing::RawConnection light(server.port());
    ASSERT_TRUE(light.Send(GetRequest("/small")));
    const testing::RawConnection::Reply reply = light.ReadReply(kBound);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, "small");
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (const auto& conn : heavy) EXPECT_EQ(conn->ReadReply(kBound).body, "heavy");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(most_running, 1);
}

TEST_F(ConnectionLoopTest, PipelinedRequestsOfEveryKindAreAnsweredInOrder) {
  StartServer(std::chrono::seconds(60));
  testing::RawConnection conn(server_->port());
  const std::string keep = " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(conn.Send("GET /file" + keep + "GET /small" + keep + "HEAD /file" + keep +
                        "GET /stream" + keep + "GET /nothing" + keep + "GET /bytes" + keep +
                        "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  testing::RawConnection::Reply r = conn.ReadReply(kBound);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == Pattern(kBig));
  r = conn.ReadReply(kBound);
  EXPECT_EQ(r.body, "small");
  r = conn.ReadReply(kBound, /*bodiless=*/true);
  EXPECT_EQ(testing::RawHeader(r.head, "Content-Length"), std::to_string(kBig));
  // The stream comes chunked: read its head, then up to the closing chunk.
  r = conn.ReadReply(kBound, /*bodiless=*/true);
  EXPECT_EQ(testing::RawHeader(r.head, "Transfer-Encoding"), "chunked");
  const auto [streamed, complete] = conn.ReadChunkedBody(kBound);
  EXPECT_TRUE(complete);
  EXPECT_EQ(streamed.size(), kBig);
  r = conn.ReadReply(kBound);
  EXPECT_EQ(r.status, 404);
  r = conn.ReadReply(kBound);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == Pattern(kBig));
  r = conn.ReadReply(kBound);
  EXPECT_EQ(r.body, "small");
  EXPECT_EQ(testing::RawHeader(r.head, "Connection"), "close");
  EXPECT_TRUE(conn.ClosedWithin(kBound));
}

}  // namespace
}  // namespace web
