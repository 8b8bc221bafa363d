/*
 * Serves one request's input and output for the HTTP engine, and notices clients that leave. The
 * request is read from text the connection's reader has already assembled, while writes go to the
 * non-blocking socket, each wait bounded by the write time-out. The reply head is held until its
 * blank line, passed through AlignReplyHead, then sent together with the bytes after it. A write
 * armed by SendFileSpanOnNextWrite is replaced by sendfile, with a pread-and-send fallback.
 * Request header names are shielded on their way in, a thread-local pointer names the request in
 * progress, and one epoll thread cancels the context of a watched socket whose peer hangs up.
 */
#include "web/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/strings.h"

namespace web::internal {
namespace {

// Set and restored only by ScopedRequest, so nested scopes on one thread unwind back to the outer
// request.
thread_local RequestState* current_request = nullptr;

// Retries on EINTR with the whole timeout again and returns poll's count: 0 on timeout and
// negative on other errors, so callers treat <= 0 as failure.
int WaitFd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// On getnameinfo failure, ip and port keep the values the caller passed in; AddressText then
// returns an empty string.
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

// A header line's name, when it is `name`.
bool LineNamed(std::string_view line, std::string_view name) {
  // The colon must come right after the name, so neither "Accept-Ranges-X:" nor "Accept-Ranges :"
  // matches.
  return line.size() > name.size() && line[name.size()] == ':' &&
         base::EqualFoldASCII(line.substr(0, name.size()), name);
}

}  // namespace

std::string_view ShieldedName(std::string_view name) {
  const std::string_view internal = InternalHeaderName(name);
  // InternalHeaderName returns its own argument when no mapping applies, so a different data
  // pointer means the name was mapped.
  if (internal.data() != name.data()) return internal;
  // A client cannot pose as a shielded header.
  if (base::EqualFoldASCII(name, kShieldedRange) ||
      base::EqualFoldASCII(name, kShieldedAcceptEncoding) ||
      base::EqualFoldASCII(name, kShieldedContentType)) {
    return "X-Discshelf-Ignored";
  }
  return {};
}

std::string_view InternalHeaderName(std::string_view name) {
  if (base::EqualFoldASCII(name, "Range")) return kShieldedRange;
  if (base::EqualFoldASCII(name, "Accept-Encoding")) return kShieldedAcceptEncoding;
  if (base::EqualFoldASCII(name, "Content-Type")) return kShieldedContentType;
  return name;
}

RequestState* CurrentRequest() { return current_request; }
ScopedRequest::ScopedRequest(RequestState* state) : previous_(current_request) {
  current_request = state;
}
ScopedRequest::~ScopedRequest() { current_request = previous_; }

std::string AlignReplyHead(std::string_view head, bool announces_ranges) {
  // The 13 characters include the space after the code, so a status such as 3040 does not count as
  // 304.
  const bool not_modified =
      head.substr(0, 13) == "HTTP/1.1 304 " || head.substr(0, 13) == "HTTP/1.0 304 ";
  std::string out;
  out.reserve(head.size());
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    // A last piece without CRLF is kept through the end of the head.
    end = end == std::string_view::npos ? head.size() : end + 2;
    const std::string_view line = head.substr(start, end - start);
    start = end;
    if (!announces_ranges && LineNamed(line, "Accept-Ranges")) continue;
    // Only the exact line the engine writes is dropped; any other spelling or value of
    // Content-Length stays.
    if (not_modified && line == "Content-Length: 0\r\n") continue;
    out.append(line);
  }
  return out;
}

ConnectionStream::ConnectionStream(int fd, std::string request,
                                   std::chrono::milliseconds write_timeout,
                                   const RequestState* state)
    : fd_(fd),
      request_(std::move(request)),
      write_timeout_ms_(static_cast<int>(write_timeout.count())),
      state_(state) {}

bool ConnectionStream::is_readable() const { return pos_ < request_.size(); }

bool ConnectionStream::is_writable() const { return WaitFd(fd_, POLLOUT, write_timeout_ms_) > 0; }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  // Returns 0 once the held request text is used up.
  const size_t n = std::min(size, request_.size() - pos_);
  std::memcpy(ptr, request_.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

bool ConnectionStream::SendAll(const char* ptr, size_t size) {
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; on EAGAIN each
    // stall gets its own full time-out.
    const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (WaitFd(fd_, POLLOUT, write_timeout_ms_) <= 0) return false;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void ConnectionStream::SendFileSpanOnNextWrite(int file_fd, uint64_t offset, char* token,
                                               size_t length) {
  span_fd_ = file_fd;
  span_offset_ = offset;
  span_token_ = token;
  span_length_ = length;
}

bool ConnectionStream::SendFileSpan() {
  const int file_fd = span_fd_;
  // Cleared first, so one arming serves a single write whatever its outcome.
  span_fd_ = -1;
  off_t offset = static_cast<off_t>(span_offset_);
  size_t left = span_length_;
  while (left > 0) {
    const ssize_t n = ::sendfile(fd_, file_fd, &offset, left);
    if (n > 0) {
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;  // the file is shorter than announced
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (WaitFd(fd_, POLLOUT, write_timeout_ms_) <= 0) return false;
      continue;
    }
    // Only errors meaning sendfile cannot serve this file fall back; the offset sendfile has
    // already advanced carries on into pread.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    // This file cannot be sent by the kernel: read the rest and send it.
    while (left > 0) {
      ssize_t got;
      do {
        // Reads at most `left` bytes into the token, which holds span_length_ bytes.
        got = ::pread(file_fd, span_token_, left, offset);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return false;
      if (!SendAll(span_token_, static_cast<size_t>(got))) return false;
      offset += got;
      left -= static_cast<size_t>(got);
    }
  }
  return true;
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  // Only the exact token pointer and length send the file; any other write drops the arming.
  if (span_fd_ >= 0 && ptr == span_token_ && size == span_length_) {
    return SendFileSpan() ? static_cast<ssize_t>(size) : -1;
  }
  span_fd_ = -1;
  if (head_sent_) return SendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
  // The reply head is collected until its blank line, aligned, then sent
  // with whatever followed it in the same write.
  const size_t before = head_.size();
  head_.append(ptr, size);
  // The search starts up to 3 bytes before the new data, so a blank line split across writes
  // ("\r\n\r" then "\n") is still found.
  const size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  // The head is incomplete: the write is reported as done though nothing has reached the socket
  // yet.
  if (end == std::string::npos) return static_cast<ssize_t>(size);
  head_sent_ = true;
  std::string out = AlignReplyHead(std::string_view(head_).substr(0, end + 4),
                                   state_ != nullptr && state_->announces_ranges);
  // Body bytes that arrived in the same write as the head's end follow the aligned head.
  out.append(head_, end + 4);
  head_.clear();
  return SendAll(out.data(), out.size()) ? static_cast<ssize_t>(size) : -1;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    FormatAddress(ss, len, ip, port);
  }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    FormatAddress(ss, len, ip, port);
  }
}

std::string AddressText(const sockaddr_storage& address, socklen_t length) {
  std::string ip;
  int port = 0;
  FormatAddress(address, length, ip, port);
  return ip;
}

bool PeerGone(int fd) {
  // A zero timeout makes this a check of the current state, without waiting.
  pollfd p{fd, static_cast<short>(POLLRDHUP), 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

DisconnectWatcher& DisconnectWatcher::Global() {
  // Never deleted, so the detached thread's `this` stays valid.
  static DisconnectWatcher* watcher = new DisconnectWatcher();  // lives as long as the process
  return *watcher;
}

DisconnectWatcher::DisconnectWatcher() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  // When epoll cannot be created, no thread starts and Watch returns 0 for every socket.
  if (epoll_fd_ >= 0) std::thread([this] { Run(); }).detach();
}

uint64_t DisconnectWatcher::Watch(int fd, base::Context ctx) {
  if (epoll_fd_ < 0 || fd < 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = next_id_++;
  epoll_event ev{};
  // One-shot: at most one hang-up is reported per watch. Ids start at 1, so 0 can mean "not
  // watched".
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_.emplace(id, std::move(ctx));
  return id;
}

void DisconnectWatcher::Unwatch(uint64_t id, int fd) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Removes the descriptor from the set even when its event already fired and Run has erased the
  // entry.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(id);
}

void DisconnectWatcher::Run() {
  epoll_event events[64];
  while (true) {
    const int n = epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      // The context is copied out under the lock and cancelled after it is released, so Cancel
      // runs without mu_ held.
      std::optional<base::Context> ctx;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = watched_.find(events[i].data.u64);
        // Skips an event whose watch Unwatch dropped meanwhile.
        if (it == watched_.end()) continue;
        ctx = it->second;
        watched_.erase(it);
      }
      ctx->Cancel();
    }
  }
}

}  // namespace web::internal
