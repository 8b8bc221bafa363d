// Test helper: one HTTP exchange over a plain socket, byte for byte, for
// what httplib's client would rewrite (it decodes Location, for one) or
// cannot send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.h"

namespace web::testing {

// The error text of each refusal the HTTP layer answers itself, in its
// JSON body {"error":"<text>"} (as docs/API.md lists them).
inline const std::map<int, std::string>& RefusalTexts() {
  static const std::map<int, std::string> texts = {
      {400, "bad request"},
      {408, "request timeout"},
      {413, "request body too large"},
      {414, "request line too long"},
      {431, "request header fields too large"},
      {501, "transfer coding not implemented"},
      {505, "http version not supported"},
  };
  return texts;
}

// The body of the HTTP layer's refusal with `status`.
inline std::string RefusalBody(int status) {
  const auto it = RefusalTexts().find(status);
  return it == RefusalTexts().end() ? std::string() : "{\"error\":\"" + it->second + "\"}";
}

// Connects to 127.0.0.1:port, sends `request` as is, and returns everything
// the server sends until it closes the connection (the request should carry
// "Connection: close"). Empty when the connection fails.
inline std::string RawExchange(int port, const std::string& request) {
  const base::UniqueFd owner(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = owner.get();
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

// One connection held open across several exchanges: keep-alive, requests
// sent in pieces, and what the server does with the connection afterwards.
class RawConnection {
 public:
  struct Reply {
    bool complete = false;  // the whole reply arrived in time
    int status = 0;
    std::string head;  // status line and header lines, with the blank line
    std::string body;
  };

  // `receive_buffer`: the socket's receive buffer in bytes when not 0 (a
  // small one makes the server wait for the client's reading rather than
  // fill the client's buffers).
  explicit RawConnection(int port, int receive_buffer = 0) {
    socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket_.get() < 0) return;
    if (receive_buffer > 0) {
      ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      socket_.reset();
    }
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return socket_.get() >= 0; }
  int fd() const { return socket_.get(); }

  bool Send(std::string_view bytes) {
    size_t done = 0;
    while (socket_.get() >= 0 && done < bytes.size()) {
      const ssize_t n =
          ::send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return socket_.get() >= 0;
  }

  // Reads one reply within `timeout`: its head, then a body framed by its
  // Content-Length (none when `bodiless`, as for HEAD, or for 1xx, 204, 304).
  Reply ReadReply(std::chrono::milliseconds timeout, bool bodiless = false) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Reply r;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive(deadline)) return r;
    }
    r.head = buf_.substr(0, head_end + 4);
    buf_.erase(0, head_end + 4);
    r.status = r.head.size() > 12 ? std::atoi(r.head.c_str() + 9) : 0;
    size_t length = 0;
    const std::string length_header = RawHeader(r.head, "Content-Length");
    if (!length_header.empty()) length = std::strtoull(length_header.c_str(), nullptr, 10);
    if (bodiless || r.status < 200 || r.status == 204 || r.status == 304) length = 0;
    while (buf_.size() < length) {
      if (!Receive(deadline)) return r;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    r.complete = true;
    return r;
  }

  // Reads a chunked body (after a head read as bodiless) within `timeout`:
  // its decoded bytes, and whether the closing chunk came.
  std::pair<std::string, bool> ReadChunkedBody(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string body;
    while (true) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!Receive(deadline)) return {body, false};
      }
      const size_t size = std::strtoul(buf_.substr(0, eol).c_str(), nullptr, 16);
      while (buf_.size() < eol + 2 + size + 2) {
        if (!Receive(deadline)) return {body, false};
      }
      body.append(buf_, eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
      if (size == 0) return {body, true};
    }
  }

  // True when the server ends the connection within `timeout` without
  // sending anything more.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const size_t before = buf_.size();
    while (Receive(deadline)) {
    }
    return closed_ && buf_.size() == before;
  }

 private:
  // One receive into the buffer; false at the end of the stream, on an
  // error or when the deadline passes.
  bool Receive(std::chrono::steady_clock::time_point deadline) {
    if (socket_.get() < 0 || closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(socket_.get(), chunk, sizeof(chunk), 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  base::UniqueFd socket_;
  bool closed_ = false;
  std::string buf_;
};

}  // namespace web::testing
