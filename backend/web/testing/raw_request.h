// Test helper: one HTTP exchange over a plain socket, byte for byte, for
// what httplib's client would rewrite (it decodes Location, for one) or
// cannot send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace web::testing {

// Connects to 127.0.0.1:port, sends `request` as is, and returns everything
// the server sends until it closes the connection (the request should carry
// "Connection: close"). Empty when the connection fails.
inline std::string RawExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The value of the first response header `name` (exact case) in a raw reply.
inline std::string RawHeader(const std::string& reply, const std::string& name) {
  const size_t head_end = reply.find("\r\n\r\n");
  const std::string key = "\r\n" + name + ": ";
  const size_t at = reply.find(key);
  if (at == std::string::npos || at > head_end) return {};
  const size_t start = at + key.size();
  return reply.substr(start, reply.find("\r\n", start) - start);
}

// The body of a raw reply (after the blank line).
inline std::string RawBody(const std::string& reply) {
  const size_t head_end = reply.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : reply.substr(head_end + 4);
}

}  // namespace web::testing
