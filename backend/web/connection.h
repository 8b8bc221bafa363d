// Internal to the HTTP layer: the socket stream each connection is served
// through, the per-request state shared by the dispatcher and the access log,
// and the watcher that notices clients going away.
#pragma once

#include <httplib.h>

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
// reply by Range, refusing a Range it cannot parse, compressing replies) are
// renamed before the engine parses the request, so that only this layer
// interprets them. Handlers still see them under their own names.
inline constexpr std::string_view kShieldedRange = "X-Discshelf-Shielded-Range";
inline constexpr std::string_view kShieldedAcceptEncoding = "X-Discshelf-Shielded-Accept-Encoding";
// The name a request header travels under inside the engine.
std::string_view InternalHeaderName(std::string_view name);

// What one request carries from the connection loop through the dispatcher to
// the access log. The loop owns it; CurrentRequest() points at it while the
// request is processed on this thread.
struct RequestState {
  std::chrono::steady_clock::time_point start;
  int fd = -1;
  std::vector<std::string> errors;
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

// A buffered stream over one accepted socket with per-operation time limits.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds write_timeout);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  // Writes everything or fails (-1); a partial header write is never left behind.
  ssize_t write(const char* ptr, size_t size) override;
  using httplib::Stream::write;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // Waits up to `idle` for the first byte of the next request; false when
  // none came, or when `stopped` turns true meanwhile (checked a few times a
  // second).
  bool WaitForRequest(std::chrono::milliseconds idle, const std::function<bool()>& stopped);
  // Buffers the next request's head (up to a size limit) and renames the
  // shielded header lines in it. False when the peer sent nothing more.
  bool PrepareHead();

 private:
  // One receive into the buffer: 1 with data, 0 at the end of the stream, -1 on
  // an error or time-out.
  int Fill();

  int fd_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  std::string buf_;
  size_t pos_ = 0;
};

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
