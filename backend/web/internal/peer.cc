/*
 * Reads a peer's address as numeric text and checks, without blocking, whether the peer has hung
 * up.
 */
#include "web/internal/peer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace web::internal {
namespace {

void FormatAddress(const sockaddr_storage& ss, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof(host), serv,
                  sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    // On failure ip and port keep their values, so AddressText returns an empty string.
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
    // A zero timeout only samples the socket's state, and a call cut short by a signal is retried.
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // Any other poll failure, or no event at all, counts as the peer still being there.
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace web::internal
