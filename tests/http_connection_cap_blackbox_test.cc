// The connection cap (10,000) held by one client with idle connections,
// heads that trickle in and bodies that trickle in: a new client is still
// answered, because at the cap the service closes the connections that lose
// least first (idle between requests), and never one a request is arriving
// on while an idle one is open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "harness/service.h"
#include "web/testing/raw_request.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;
using web::testing::RawConnection;
using Clock = std::chrono::steady_clock;

constexpr int kCap = 10000;  // ServerOptions::max_connections
constexpr int kSlowBodies = 3000;
constexpr int kSlowHeads = 3000;
// Idle connections, as many past the cap as kOverCap.
constexpr int kOverCap = 200;
constexpr int kIdle = kCap - kSlowBodies - kSlowHeads + kOverCap;
// Connections opened before the accept queue is looked at again; far below
// the listener's backlog.
constexpr int kBatch = 200;

// Room for the connections on each side (the service inherits the limit):
// the soft limit raised as far as the hard one allows, or past it as root.
bool RaiseDescriptorLimit() {
  constexpr rlim_t kNeeded = kCap + kOverCap + 1000;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= kNeeded) return true;
  lim.rlim_cur = std::max<rlim_t>(kNeeded, std::min<rlim_t>(lim.rlim_max, 4 * kCap));
  if (lim.rlim_max < lim.rlim_cur) lim.rlim_max = lim.rlim_cur;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// A connected socket to 127.0.0.1:port that has sent `bytes`; none on failure.
base::UniqueFd OpenSending(int port, const std::string& bytes) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (!bytes.empty() && ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                             static_cast<ssize_t>(bytes.size()))) {
    return base::UniqueFd();
  }
  return fd;
}

// Connections waiting in the accept queue of the listener on
// 127.0.0.1:port (its rx_queue in /proc/net/tcp); -1 when it is not found.
long AcceptQueue(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char local[32];
  std::snprintf(local, sizeof(local), "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    if (!(fields >> slot >> address >> remote >> state >> queues)) continue;
    if (address != local || state != "0A") continue;
    return std::strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
  }
  return -1;
}

// Waits (a bounded while) until the service has accepted all but `left` of
// the connections made so far: a full queue would drop handshakes, which a
// client then repeats only a second later.
void AwaitAccepted(int port, long left) {
  for (int round = 0; round < 500 && AcceptQueue(port) > left; ++round) ::usleep(2000);
}

// How many of `fds` the service has closed (their end of stream has come).
int ClosedByTheService(const std::vector<base::UniqueFd>& fds) {
  std::vector<pollfd> polls;
  for (const base::UniqueFd& fd : fds) polls.push_back(pollfd{fd.get(), POLLIN | POLLRDHUP, 0});
  ::poll(polls.data(), polls.size(), 0);
  int closed = 0;
  for (const pollfd& p : polls) {
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ++closed;
  }
  return closed;
}

struct Held {
  std::vector<base::UniqueFd> fds;
};

TEST(HttpConnectionCapTest, ANewClientIsAnsweredWhileIdleAndSlowClientsHoldTheCap) {
  ASSERT_TRUE(RaiseDescriptorLimit()) << "the test needs more than " << kCap << " descriptors";
  TempDir dir;
  ServiceProcess service(dir.path());
  service.Start({});
  ASSERT_TRUE(service.Running()) << service.Stderr();

  // The slow ones first: the idle ones must not reach their 5 s time-out
  // before the new client comes.
  Held slow_bodies, slow_heads, idle;
  const std::string body_begun =
      "POST /repos HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, ' ');
  const std::string head_begun = "GET /repos HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  const auto open_many = [&](int count, const std::string& bytes, Held* into) {
    for (int i = 0; i < count; ++i) {
      if (i % kBatch == 0) AwaitAccepted(service.port(), kBatch);
      base::UniqueFd fd = OpenSending(service.port(), bytes);
      ASSERT_TRUE(fd.valid()) << i;
      into->fds.push_back(std::move(fd));
    }
  };
  ASSERT_NO_FATAL_FAILURE(open_many(kSlowBodies, body_begun, &slow_bodies));
  ASSERT_NO_FATAL_FAILURE(open_many(kSlowHeads, head_begun, &slow_heads));
  ASSERT_NO_FATAL_FAILURE(open_many(kIdle, "", &idle));
  AwaitAccepted(service.port(), 0);
  ASSERT_EQ(AcceptQueue(service.port()), 0);

  const auto start = Clock::now();
  RawConnection client(service.port());
  ASSERT_TRUE(client.Send("GET /repos HTTP/1.1\r\nHost: x\r\n\r\n"));
  const RawConnection::Reply reply = client.ReadReply(std::chrono::seconds(1));
  const auto answered = Clock::now() - start;
  ASSERT_TRUE(reply.complete) << "no answer within 1 s at the cap; closed by the service: "
                              << ClosedByTheService(slow_bodies.fds) << " slow bodies, "
                              << ClosedByTheService(slow_heads.fds) << " slow heads, "
                              << ClosedByTheService(idle.fds) << " idle";
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.substr(0, 2), "[{");
  std::cout << "GET /repos at the cap answered in "
            << std::chrono::duration<double, std::milli>(answered).count() << " ms\n";

  // Room was made from the idle connections alone: every request on its
  // way keeps its connection.
  EXPECT_EQ(ClosedByTheService(slow_bodies.fds), 0);
  EXPECT_EQ(ClosedByTheService(slow_heads.fds), 0);
  // The idle ones past the cap made room, and one more for the new client.
  int idle_closed = 0;
  for (int round = 0; round < 100 && idle_closed < kOverCap + 1; ++round) {
    idle_closed = ClosedByTheService(idle.fds);
    if (idle_closed < kOverCap + 1) ::usleep(10000);
  }
  EXPECT_GE(idle_closed, kOverCap);
  EXPECT_LE(idle_closed, kOverCap + 1);
}

}  // namespace
