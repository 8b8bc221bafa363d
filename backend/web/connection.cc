#include "web/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace web::internal {
namespace {

thread_local RequestState* current_request = nullptr;

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// What a header line's name becomes inside the engine; empty to keep it.
std::string_view RenameFor(std::string_view name) {
  if (EqualsIgnoreCase(name, "Range")) return kShieldedRange;
  if (EqualsIgnoreCase(name, "Accept-Encoding")) return kShieldedAcceptEncoding;
  // A client cannot pose as a shielded header.
  if (EqualsIgnoreCase(name, kShieldedRange) || EqualsIgnoreCase(name, kShieldedAcceptEncoding)) {
    return "X-Discshelf-Ignored";
  }
  return {};
}

int WaitFd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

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

std::string_view InternalHeaderName(std::string_view name) {
  if (EqualsIgnoreCase(name, "Range")) return kShieldedRange;
  if (EqualsIgnoreCase(name, "Accept-Encoding")) return kShieldedAcceptEncoding;
  return name;
}

RequestState* CurrentRequest() { return current_request; }
ScopedRequest::ScopedRequest(RequestState* state) : previous_(current_request) {
  current_request = state;
}
ScopedRequest::~ScopedRequest() { current_request = previous_; }

ConnectionStream::ConnectionStream(int fd, std::chrono::milliseconds read_timeout,
                                   std::chrono::milliseconds write_timeout)
    : fd_(fd),
      read_timeout_ms_(static_cast<int>(read_timeout.count())),
      write_timeout_ms_(static_cast<int>(write_timeout.count())) {}

bool ConnectionStream::is_readable() const {
  return pos_ < buf_.size() || WaitFd(fd_, POLLIN, read_timeout_ms_) > 0;
}

bool ConnectionStream::is_writable() const { return WaitFd(fd_, POLLOUT, write_timeout_ms_) > 0; }

int ConnectionStream::Fill() {
  if (WaitFd(fd_, POLLIN, read_timeout_ms_) <= 0) return -1;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  ssize_t n;
  do {
    n = ::recv(fd_, buf_.data() + old, kReadChunk, 0);
  } while (n < 0 && errno == EINTR);
  buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  return n > 0 ? 1 : (n == 0 ? 0 : -1);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (pos_ >= buf_.size()) {
    if (size >= kReadChunk) {
      if (WaitFd(fd_, POLLIN, read_timeout_ms_) <= 0) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, ptr, size, 0);
      } while (n < 0 && errno == EINTR);
      return n;
    }
    const int filled = Fill();
    if (filled <= 0) return filled;
  }
  const size_t n = std::min(size, buf_.size() - pos_);
  std::memcpy(ptr, buf_.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (WaitFd(fd_, POLLOUT, write_timeout_ms_) <= 0) return -1;
    const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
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

bool ConnectionStream::WaitForRequest(std::chrono::milliseconds idle,
                                      const std::function<bool()>& stopped) {
  if (pos_ < buf_.size()) return true;
  constexpr int kSliceMs = 100;
  for (int64_t left = idle.count(); left > 0; left -= kSliceMs) {
    const int n = WaitFd(fd_, POLLIN, static_cast<int>(std::min<int64_t>(left, kSliceMs)));
    if (n != 0) return n > 0;
    if (stopped()) return false;
  }
  return false;
}

bool ConnectionStream::PrepareHead() {
  // Drop what the previous request consumed first, so the search below starts
  // at this request's head (Fill would otherwise reset the buffer under it).
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  size_t end = std::string::npos;
  size_t scanned = pos_;
  while (true) {
    const size_t from = scanned >= pos_ + 3 ? scanned - 3 : pos_;
    end = buf_.find("\r\n\r\n", from);
    if (end != std::string::npos) break;
    scanned = buf_.size();
    if (buf_.size() - pos_ > kMaxHeadBytes) return true;  // the engine refuses it
    if (Fill() <= 0) return pos_ < buf_.size();
  }
  const size_t head_end = end + 4;
  std::string head;
  head.reserve(head_end - pos_ + 64);
  bool first = true;
  size_t line_start = pos_;
  while (line_start < head_end) {
    size_t nl = buf_.find('\n', line_start);
    if (nl == std::string::npos || nl >= head_end) nl = head_end - 1;
    const std::string_view line(buf_.data() + line_start, nl + 1 - line_start);
    const size_t colon = line.find(':');
    std::string_view rename;
    if (!first && colon != std::string_view::npos) rename = RenameFor(line.substr(0, colon));
    if (!rename.empty()) {
      head.append(rename);
      head.append(line.substr(colon));
    } else {
      head.append(line);
    }
    first = false;
    line_start = nl + 1;
  }
  buf_ = head + buf_.substr(head_end);
  pos_ = 0;
  return true;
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

DisconnectWatcher::DisconnectWatcher() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ >= 0) std::thread([this] { Run(); }).detach();
}

uint64_t DisconnectWatcher::Watch(int fd, base::Context ctx) {
  if (epoll_fd_ < 0 || fd < 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_.emplace(id, std::move(ctx));
  return id;
}

void DisconnectWatcher::Unwatch(uint64_t id, int fd) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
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
      std::optional<base::Context> ctx;
      {
        std::lock_guard<std::mutex> lock(mu_);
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
