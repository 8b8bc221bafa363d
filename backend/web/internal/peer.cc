#include "web/internal/peer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace web::internal {
namespace {

void FormatAddress(const sockaddr_storage& ss, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof(host), serv,
                  sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d.
  constexpr std::string_view kMapped = "::ffff:";
  if (ip.size() > kMapped.size() && ip.compare(0, kMapped.size(), kMapped) == 0 &&
      ip.find('.') != std::string::npos) {
    ip.erase(0, kMapped.size());
  }
  port = std::atoi(serv);
}

}  // namespace

std::string AddressText(const sockaddr_storage& address, socklen_t length) {
  std::string ip;
  int port = 0;
  FormatAddress(address, length, ip, port);
  return ip;
}

bool PeerGone(int fd) {
  pollfd p{fd, static_cast<short>(POLLRDHUP), 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

DisconnectWatcher& DisconnectWatcher::Global() {
  static DisconnectWatcher* watcher = new DisconnectWatcher();  // lives as long as the process
  return *watcher;
}

DisconnectWatcher::DisconnectWatcher() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_.valid()) std::thread([this] { Run(); }).detach();
}

uint64_t DisconnectWatcher::Watch(int fd, base::Context ctx) {
  if (!epoll_fd_.valid() || fd < 0) return 0;
  base::MutexLock lock(&mu_);
  const uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_.emplace(id, std::move(ctx));
  return id;
}

void DisconnectWatcher::Unwatch(uint64_t id, int fd) {
  if (id == 0) return;
  base::MutexLock lock(&mu_);
  epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(id);
}

void DisconnectWatcher::Run() {
  epoll_event events[64];
  while (true) {
    const int n = epoll_wait(epoll_fd_.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::optional<base::Context> ctx;
      {
        base::MutexLock lock(&mu_);
        auto it = watched_.find(events[i].data.u64);
        if (it == watched_.end()) continue;
        ctx = it->second;
        watched_.erase(it);
      }
      ctx->Cancel();
    }
  }
}

}  // namespace web::internal
