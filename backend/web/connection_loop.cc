#include "web/connection_loop.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "web/client_address.h"
#include "web/connection.h"
#include "web/engine_request.h"

namespace web::internal {
namespace {

using Clock = std::chrono::steady_clock;

// How much one wake-up reads from a connection before the others get their
// turn.
constexpr size_t kReadBytes = 64 * 1024;
// How often deadlines are looked at: a time-out is met within this much.
constexpr std::chrono::milliseconds kSweepInterval{200};
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
// After a refusal the connection is read and its bytes dropped for this long
// before it closes, so that the client can read the answer: closing with
// unread bytes would reset the connection under it.
constexpr std::chrono::milliseconds kDrainTime{2000};
// How long a worker that has answered a request waits for the connection's
// next one before it gives the connection back to its reader: a client
// that keeps a connection busy has sent it by then, and no worker is held
// longer than this by a client that sends nothing.
constexpr std::chrono::microseconds kNextRequestGrace{2000};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Tags of the two descriptors that are not connections.
char listener_tag;
char wake_tag;

// Sends a short reply on a non-blocking socket as far as it goes at once.
void SendShort(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

struct ConnectionLoop::Connection {
  explicit Connection(int fd) : fd(fd) {}
  int fd;
  Reader* reader = nullptr;  // the reader that reads it
  std::string in;            // received, not yet used
  std::optional<RequestParser> parser;
  // A refusal decided on a worker, sent once the reader has the connection back.
  std::optional<Refusal> refusal;
  Clock::time_point deadline;
  Clock::time_point request_start;
  size_t served = 0;
  bool peer_closed = false;
  bool draining = false;  // answered and half-closed, its input dropped
  sockaddr_storage peer{};
  socklen_t peer_length = 0;
};

ConnectionLoop::Reader::Reader(ConnectionLoop* loop) : loop_(loop), read_buffer_(kReadBytes) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ConnectionLoop::Reader::~Reader() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool ConnectionLoop::Reader::Start() {
  if (epoll_fd_ < 0 || wake_fd_ < 0) return false;
  epoll_event ev{};
  ev.data.ptr = &wake_tag;
  ev.events = EPOLLIN;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return false;
  return ListenerOn();
}

bool ConnectionLoop::Reader::ListenerOn() {
  // Every reader waits on the listener; a new connection wakes one of them,
  // and it stays with that reader.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listener_tag;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, loop_->listener_, &ev) == 0;
}

void ConnectionLoop::Reader::Wake() {
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(wake_fd_, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

void ConnectionLoop::Reader::Loop() {
  epoll_event events[256];
  Clock::time_point next_sweep = Clock::now() + kSweepInterval;
  while (!loop_->stopping_) {
    const int n = epoll_wait(epoll_fd_, events, 256, static_cast<int>(kSweepInterval.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listener_tag) {
        Accept();
      } else if (tag == &wake_tag) {
        uint64_t count;
        while (::read(wake_fd_, &count, sizeof(count)) > 0) {
        }
        TakeReturned();
      } else {
        Read(static_cast<Connection*>(tag));
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= next_sweep) {
      Sweep();
      next_sweep = now + kSweepInterval;
    }
  }
  // No more connections come in; those waiting for a request end now, and
  // the requests in progress are answered (as their connection's last).
  if (!listener_paused_) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, loop_->listener_, nullptr);
  while (!reading_.empty()) Close(*reading_.begin());
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  TakeReturned();
}

ConnectionLoop::ConnectionLoop(int listener, LoopOptions options, ServeFn serve, RefusalFn refused)
    : listener_(listener),
      options_(std::move(options)),
      serve_(std::move(serve)),
      refused_(std::move(refused)) {
  for (size_t i = 0; i < std::max<size_t>(1, options_.readers); ++i) {
    readers_.push_back(std::make_unique<Reader>(this));
  }
}

ConnectionLoop::~ConnectionLoop() = default;

void ConnectionLoop::Stop() {
  stopping_ = true;
  for (auto& reader : readers_) reader->Wake();
}

bool ConnectionLoop::Run() {
  for (auto& reader : readers_) {
    if (!reader->Start()) return false;
  }
  workers_ = std::make_unique<httplib::ThreadPool>(options_.threads);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < readers_.size(); ++i) {
    threads.emplace_back([reader = readers_[i].get()] { reader->Loop(); });
  }
  readers_.front()->Loop();
  for (std::thread& t : threads) t.join();
  workers_->shutdown();
  workers_.reset();
  return true;
}

void ConnectionLoop::Reader::Accept() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    const int fd = ::accept4(loop_->listener_, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the waiting connections stay in the backlog
        // until some close, instead of a busy loop of failed accepts.
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, loop_->listener_, nullptr);
        listener_paused_ = true;
        resume_accepting_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    if (loop_->open_.load() >= loop_->options_.max_connections) {
      ::close(fd);
      continue;
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    auto* conn = new Connection(fd);
    conn->reader = this;
    conn->peer = peer;
    conn->peer_length = peer_length;
    ++loop_->open_;
    conn->deadline = Clock::now() + loop_->options_.idle_timeout;
    reading_.insert(conn);
    Arm(conn, true);
  }
}

void ConnectionLoop::Reader::Arm(Connection* conn, bool first) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = conn;
  if (epoll_ctl(epoll_fd_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, conn->fd, &ev) != 0) Close(conn);
}

void ConnectionLoop::Reader::Read(Connection* conn) {
  if (conn->draining) {
    char drop[16 * 1024];
    ssize_t n;
    do {
      n = ::recv(conn->fd, drop, sizeof(drop), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return Arm(conn, false);
    return Close(conn);
  }
  // Received into the loop's buffer first, so that a connection holds only
  // the bytes it sent, not a read buffer of its own.
  ssize_t n;
  do {
    n = ::recv(conn->fd, read_buffer_.data(), read_buffer_.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) conn->in.append(read_buffer_.data(), static_cast<size_t>(n));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Arm(conn, false);
    return Close(conn);
  }
  if (n == 0) conn->peer_closed = true;
  Advance(conn);
}

void ConnectionLoop::Reader::Advance(Connection* conn) {
  if (!conn->parser) conn->parser.emplace(loop_->options_.limits);
  RequestParser& parser = *conn->parser;
  const bool was_started = parser.started();
  size_t used = 0;
  const RequestParser::Progress progress = parser.Feed(conn->in, &used, conn->peer_closed);
  conn->in.erase(0, used);
  if (!was_started && parser.started()) {
    conn->request_start = Clock::now();
    conn->deadline = conn->request_start + loop_->options_.request_timeout;
  }
  switch (progress) {
    case RequestParser::Progress::kNeedMore:
      if (parser.TakeContinueRequest()) SendShort(conn->fd, kContinue);
      return Arm(conn, false);
    case RequestParser::Progress::kRefused:
      if (!parser.started()) return Close(conn);  // it ended before a request began
      return Refuse(conn, RefusalOf(conn, parser.refusal_status()));
    case RequestParser::Progress::kComplete:
      break;
  }
  std::string request;
  if (!TakeEngineRequest(conn, &request)) {
    Refusal refusal = std::move(*conn->refusal);
    conn->refusal.reset();
    return Refuse(conn, std::move(refusal));
  }
  reading_.erase(conn);
  Work(conn, std::move(request));
}

Refusal ConnectionLoop::Reader::RefusalOf(Connection* conn, int status) const {
  Refusal r;
  r.status = status;
  if (conn->parser) {
    r.method = conn->parser->method();
    r.target = conn->parser->target();
    r.client = ClientAddress(conn->parser->forwarded_for(), conn->parser->real_ip(),
                             AddressText(conn->peer, conn->peer_length));
  } else {
    r.client = AddressText(conn->peer, conn->peer_length);
  }
  return r;
}

bool ConnectionLoop::Reader::TakeEngineRequest(Connection* conn, std::string* request) const {
  Refusal refusal = RefusalOf(conn, 0);
  const ParsedRequest parsed = conn->parser->TakeRequest();
  conn->parser.reset();
  refusal.status = WriteEngineRequest(parsed, loop_->options_.limits, request);
  if (refusal.status == 0) return true;
  conn->refusal = std::move(refusal);
  return false;
}

void ConnectionLoop::Reader::Work(Connection* conn, std::string request) {
  const Clock::time_point arrived = Clock::now();
  loop_->workers_->enqueue([this, conn, arrived, request = std::move(request)]() mutable {
    Serve(conn, std::move(request), arrived);
  });
}

void ConnectionLoop::Reader::Serve(Connection* conn, std::string request,
                                   Clock::time_point arrived) {
  while (true) {
    const bool last = loop_->stopping_ || conn->peer_closed ||
                      conn->served + 1 >= loop_->options_.keep_alive_max_count;
    const bool carry_on = loop_->serve_(conn->fd, std::move(request), last, arrived);
    ++conn->served;
    if (!carry_on || last || loop_->stopping_) return CloseOnWorker(conn);
    // A client that keeps its connection busy sends its next request at
    // once; that one is answered here without a trip through the reader.
    if (!NextComesSoon(conn)) break;
    if (!conn->parser) conn->parser.emplace(loop_->options_.limits);
    const bool was_started = conn->parser->started();
    size_t used = 0;
    const RequestParser::Progress progress = conn->parser->Feed(conn->in, &used, conn->peer_closed);
    conn->in.erase(0, used);
    if (!was_started && conn->parser->started()) {
      conn->request_start = Clock::now();
      conn->deadline = conn->request_start + loop_->options_.request_timeout;
    }
    if (progress != RequestParser::Progress::kComplete) break;
    if (!TakeEngineRequest(conn, &request)) break;
    arrived = Clock::now();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_ && !loop_->stopping_) {
      returned_.push_back(conn);
      Wake();
      return;
    }
  }
  CloseOnWorker(conn);
}

bool ConnectionLoop::Reader::NextComesSoon(Connection* conn) {
  if (!conn->in.empty()) return true;
  pollfd p{conn->fd, POLLIN, 0};
  const timespec grace{0, std::chrono::nanoseconds(kNextRequestGrace).count()};
  int ready;
  do {
    ready = ::ppoll(&p, 1, &grace, nullptr);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char chunk[16 * 1024];
  ssize_t n;
  do {
    n = ::recv(conn->fd, chunk, sizeof(chunk), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) conn->in.append(chunk, static_cast<size_t>(n));
  if (n == 0) conn->peer_closed = true;
  return n >= 0;
}

void ConnectionLoop::Reader::CloseOnWorker(Connection* conn) {
  ::shutdown(conn->fd, SHUT_RDWR);
  ::close(conn->fd);
  --loop_->open_;
  delete conn;
}

void ConnectionLoop::Reader::TakeReturned() {
  std::vector<Connection*> back;
  {
    std::lock_guard<std::mutex> lock(mu_);
    back.swap(returned_);
  }
  for (Connection* conn : back) {
    reading_.insert(conn);
    if (loop_->stopping_) {
      Close(conn);
      continue;
    }
    if (conn->refusal) {
      Refusal refusal = std::move(*conn->refusal);
      conn->refusal.reset();
      Refuse(conn, std::move(refusal));
      continue;
    }
    // The worker may have begun the next request (its deadline is set then).
    if (!conn->parser || !conn->parser->started()) {
      conn->deadline = Clock::now() + loop_->options_.idle_timeout;
    }
    if (!conn->in.empty() || conn->parser || conn->peer_closed) {
      Advance(conn);
    } else {
      Arm(conn, false);
    }
  }
}

void ConnectionLoop::Reader::Sweep() {
  const Clock::time_point now = Clock::now();
  if (listener_paused_ && now >= resume_accepting_) listener_paused_ = !ListenerOn();
  std::vector<Connection*> expired;
  for (Connection* conn : reading_) {
    if (now >= conn->deadline) expired.push_back(conn);
  }
  for (Connection* conn : expired) {
    if (conn->draining) {
      Close(conn);
    } else if (conn->parser && conn->parser->started()) {
      Refuse(conn, RefusalOf(conn, 408));
    } else {
      Close(conn);  // an idle connection ends without a word
    }
  }
}

void ConnectionLoop::Reader::Refuse(Connection* conn, Refusal refusal) {
  SendShort(conn->fd, RefusalReply(refusal.status));
  if (loop_->refused_) {
    refusal.latency = Clock::now() - conn->request_start;
    loop_->refused_(refusal);
  }
  ::shutdown(conn->fd, SHUT_WR);
  conn->draining = true;
  conn->in.clear();
  conn->in.shrink_to_fit();
  conn->parser.reset();
  conn->deadline = Clock::now() + kDrainTime;
  Arm(conn, false);
}

void ConnectionLoop::Reader::Close(Connection* conn) {
  reading_.erase(conn);
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn->fd, nullptr);
  ::shutdown(conn->fd, SHUT_RDWR);
  ::close(conn->fd);
  --loop_->open_;
  delete conn;
}

}  // namespace web::internal
