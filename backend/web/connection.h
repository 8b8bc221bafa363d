// Internal to the HTTP layer: the socket stream each connection is served
// through, the per-request state shared by the dispatcher and the access log,
// and the watcher that notices clients going away.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"

namespace web::internal {

// Request headers that the HTTP engine would act on by itself (slicing any
// reply by Range, refusing a Range it cannot parse, compressing replies,
// parsing a form body by its Content-Type and refusing a form longer than
// 8 KiB or a multipart body it cannot parse) are renamed before the engine
// parses the request, so that only this layer interprets them. Handlers
// still see them under their own names.
inline constexpr std::string_view kShieldedRange = "X-Discshelf-Shielded-Range";
inline constexpr std::string_view kShieldedAcceptEncoding = "X-Discshelf-Shielded-Accept-Encoding";
inline constexpr std::string_view kShieldedContentType = "X-Discshelf-Shielded-Content-Type";
// The name a request header travels under inside the engine.
std::string_view InternalHeaderName(std::string_view name);
// What a request header line's name becomes on its way into the engine;
// empty to keep it.
std::string_view ShieldedName(std::string_view name);

class ConnectionStream;

// What one request carries from the connection loop through the dispatcher to
// the access log. The loop owns it; CurrentRequest() points at it while the
// request is processed on this thread.
struct RequestState {
  std::chrono::steady_clock::time_point start;
  int fd = -1;
  std::vector<std::string> errors;
  // Set once the request reaches the router; a request the engine refused
  // by itself ends its connection.
  bool routed = false;
  // The handler's reply announces byte ranges itself (file replies); any
  // other reply goes out without Accept-Ranges.
  bool announces_ranges = false;
  // The stream the reply is written to, for replies sent from a file.
  ConnectionStream* stream = nullptr;
};
RequestState* CurrentRequest();
class ScopedRequest {
 public:
  explicit ScopedRequest(RequestState* state);
  ~ScopedRequest();
  ScopedRequest(const ScopedRequest&) = delete;
  ScopedRequest& operator=(const ScopedRequest&) = delete;

 private:
  RequestState* previous_;
};

// The stream one request is served through: it reads the request as the
// connection's reader assembled it (never the socket: everything the engine
// parses has arrived already) and writes the reply to the socket, each write
// bounded by the write time-out. The reply's head is aligned with what
// HTTP allows (AlignReplyHead) on its way out.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string request, std::chrono::milliseconds write_timeout,
                   const RequestState* state);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  // Writes everything or fails (-1); a partial header write is never left behind.
  ssize_t write(const char* ptr, size_t size) override;
  using httplib::Stream::write;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // Makes the next write of exactly (token, length) send `length` bytes of
  // file_fd from `offset` instead, with sendfile(2) (pread and send where the
  // kernel cannot). The token is a buffer of at least `length` bytes that
  // the fallback reads into.
  void SendFileSpanOnNextWrite(int file_fd, uint64_t offset, char* token, size_t length);

 private:
  bool SendAll(const char* ptr, size_t size);
  bool SendFileSpan();

  int fd_;
  std::string request_;
  size_t pos_ = 0;
  int write_timeout_ms_;
  const RequestState* state_;
  bool head_sent_ = false;
  std::string head_;  // the reply head while it is incomplete
  int span_fd_ = -1;
  uint64_t span_offset_ = 0;
  char* span_token_ = nullptr;
  size_t span_length_ = 0;
};

// A reply head as the engine wrote it, aligned with HTTP: a 304 carries no
// Content-Length (the engine writes "0", which is not the size of the
// representation), and Accept-Ranges stays only on replies that announce
// ranges themselves.
std::string AlignReplyHead(std::string_view head, bool announces_ranges);

// A peer's address as logs write it (IPv4 peers of a dual-stack listener
// without their "::ffff:" prefix); empty when it cannot be written.
std::string AddressText(const sockaddr_storage& address, socklen_t length);

// True when the peer has closed or reset the connection on fd.
bool PeerGone(int fd);

// Cancels a context when the peer of a socket goes away. One thread serves
// every watched socket; the watch must be dropped before the socket closes.
class DisconnectWatcher {
 public:
  static DisconnectWatcher& Global();
  // 0 when the socket cannot be watched.
  uint64_t Watch(int fd, base::Context ctx);
  void Unwatch(uint64_t id, int fd);

 private:
  DisconnectWatcher();
  void Run();

  int epoll_fd_ = -1;
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, base::Context> watched_;
};

}  // namespace web::internal
