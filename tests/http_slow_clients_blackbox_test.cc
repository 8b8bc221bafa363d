// Clients that are slow or hostile about how they send must cost the built
// service neither its workers nor its memory: hundreds of connections that
// send nothing or trickle their head or body leave a normal client answered
// at once, and a chunked body far past the body limit is refused as soon as
// it passes the limit without being kept.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "harness/service.h"
#include "harness/service_test.h"
#include "web/testing/raw_request.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;
using web::testing::RawConnection;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kPrompt{5};

// How much the service may grow while it refuses a body of 256 MiB. A thread
// sanitizer's runtime adds shadow memory as the service's threads work, a few
// MiB per request and tens under load, so its build is allowed more; a body
// kept whole fails either bound.
#if defined(__SANITIZE_THREAD__)
constexpr long kRefusalGrowthKiB = 128 * 1024;
#else
constexpr long kRefusalGrowthKiB = 32 * 1024;
#endif

// The process of the service listening on 127.0.0.1:port, found by the
// address in its environment; -1 when there is none.
int ServicePid(int port) {
  const std::string needle = "DISCSHELF_LISTEN_ADDR=127.0.0.1:" + std::to_string(port);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
      if (env.compare(at, needle.size() + 1, needle + '\0') == 0) found = pid;
      if (env.find('\0', at) == std::string::npos) break;
    }
    if (found > 0) break;
  }
  ::closedir(proc);
  return found;
}

// The resident memory of a process in KiB (VmRSS), -1 when unknown.
long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Brings the service to its settled size before its memory is read: the
// first requests grow a process by what they set up once, and under a
// sanitizer's runtime by tens of MiB. Ordinary requests only, a chunked body
// among them, so that nothing the bound is about happens here.
void SettleMemory(ServiceProcess& service) {
  auto client = service.Client();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client->Get("/repos"));
  RawConnection conn(service.port());
  ASSERT_TRUE(
      conn.Send("POST /repos HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "b\r\n{\"name\":\"\"}\r\n0\r\n\r\n"));
  const RawConnection::Reply reply = conn.ReadReply(kPrompt);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 400);
}

using HttpSlowClientsTest = testing_harness::ServiceTest;

TEST_F(HttpSlowClientsTest, IdleAndTricklingConnectionsLeaveNormalClientsAnswered) {
  constexpr int kEach = 100;  // of each kind: silent, trickling head, trickling body
  std::vector<std::unique_ptr<RawConnection>> silent, heads, bodies;
  for (int i = 0; i < kEach; ++i) {
    silent.push_back(std::make_unique<RawConnection>(service_->port()));
    heads.push_back(std::make_unique<RawConnection>(service_->port()));
    ASSERT_TRUE(heads.back()->Send("GET /repos HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    bodies.push_back(std::make_unique<RawConnection>(service_->port()));
    ASSERT_TRUE(bodies.back()->Send(
        "POST /repos HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"name\":"));
    ASSERT_TRUE(silent.back()->ok() && heads.back()->ok() && bodies.back()->ok());
  }
  // One byte a second on every trickling connection while the normal
  // client asks (bounded: the trickle ends with the asking, or after 60 s).
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!done && Clock::now() < end) {
      for (int i = 0; i < kEach; ++i) {
        heads[i]->Send("a");
        bodies[i]->Send(" ");
      }
      for (int t = 0; t < 10 && !done; ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });
  // Ends the trickle however the test ends.
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joiner() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{done, trickle};

  int answered = 0;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    RawConnection normal(service_->port());
    const auto start = Clock::now();
    ASSERT_TRUE(normal.Send("GET /repos HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const RawConnection::Reply reply = normal.ReadReply(kPrompt);
    EXPECT_TRUE(reply.complete);
    EXPECT_LT(Clock::now() - start, kPrompt);
    if (reply.complete && reply.status == 200) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(answered, 12);
  done = true;
  trickle.join();

  // The trickling requests are still being read, not answered or cut early.
  int open = 0;
  for (auto& c : heads) open += c->ClosedWithin(std::chrono::milliseconds(1)) ? 0 : 1;
  EXPECT_EQ(open, kEach);
}

TEST_F(HttpSlowClientsTest, ChunkedBodyPastTheLimitIsRefusedWithoutBeingKept) {
  const int pid = ServicePid(service_->port());
  ASSERT_GT(pid, 0);
  ASSERT_NO_FATAL_FAILURE(SettleMemory(*service_));
  const long before = ResidentKiB(pid);
  ASSERT_GT(before, 0);

  RawConnection conn(service_->port());
  ASSERT_TRUE(conn.Send("POST /repos HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";  // 64 KiB each
  // 2 MiB: twice the body limit. The refusal comes before the rest is sent.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(conn.Send(chunk));
  const RawConnection::Reply reply = conn.ReadReply(kPrompt);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(web::testing::RawHeader(reply.head, "Connection"), "close");
  // The client goes on sending up to 256 MiB; the service drops it and
  // ends the connection.
  size_t sent = 32;
  while (sent < 4096 && conn.Send(chunk)) ++sent;
  const long after = ResidentKiB(pid);
  EXPECT_LT(after - before, kRefusalGrowthKiB)
      << "KiB before " << before << ", after " << after << ", chunks sent " << sent;
  EXPECT_TRUE(conn.ClosedWithin(kPrompt));
  auto client = service_->Client();
  auto res = client->Get("/repos");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(HttpSlowClientsTest, BodiesUpToTheLimitAreReadAndLongerOnesRefused) {
  const std::string json = "{\"name\":\"\"}";
  for (const size_t size : {size_t{1024 * 1024}, size_t{1024 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    const std::string body = json + std::string(size - json.size(), ' ');
    RawConnection conn(service_->port());
    ASSERT_TRUE(conn.Send(
        "POST /repos HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
    conn.Send(body);  // refused ones may be cut off while they are sent
    const RawConnection::Reply reply = conn.ReadReply(kPrompt);
    ASSERT_TRUE(reply.complete);
    if (size == 1024 * 1024) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json({{"error", "name required"}}));
    } else {
      EXPECT_EQ(reply.status, 413);
    }
  }
}

}  // namespace
