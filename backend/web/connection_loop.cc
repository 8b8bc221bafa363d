#include "web/connection_loop.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "web/client_address.h"
#include "web/peer.h"
#include "web/reply_writer.h"

namespace web::internal {
namespace {

using Clock = std::chrono::steady_clock;

// How much one wake-up reads from a connection before the others get their
// turn.
constexpr size_t kReadBytes = 64 * 1024;
// How often deadlines are looked at: a time-out is met within this much.
constexpr std::chrono::milliseconds kSweepInterval{200};
// How often the send queue of a reply that cannot write is looked at: a
// client that takes no byte is closed within this much past the write
// time-out.
constexpr std::chrono::milliseconds kQueueCheckInterval{1000};
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
// After a refusal the connection is read and its bytes dropped for this long
// before it closes, so that the client can read the answer: closing with
// unread bytes would reset the connection under it.
constexpr std::chrono::milliseconds kDrainTime{2000};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Bytes written to the socket that the peer has not acknowledged yet (the
// send queue); -1 when the kernel does not say. A reply's bytes can sit in a
// large send buffer for minutes while a slow reader takes them, without the
// socket ever becoming writable: the queue shrinking is the client's progress.
int UnsentBytes(int fd) {
  int unsent = 0;
  return ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : -1;
}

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

FramingLimits Limits(const ServerOptions& o) {
  return FramingLimits{o.max_request_line_bytes, o.max_header_line_bytes, o.max_head_bytes,
                       o.max_body_bytes};
}

}  // namespace

struct ConnectionLoop::Connection {
  enum class State {
    kReading,    // waiting for (the rest of) a request
    kHandling,   // a worker has the request
    kWriting,    // the loop writes the reply
    kProducing,  // a worker produces the stream's next piece
    kDraining,   // refused and half-closed, its input dropped
  };
  Connection(int fd, std::string peer, const FramingLimits& limits)
      : fd(fd), peer(std::move(peer)), parser(limits) {}
  const int fd;
  const std::string peer;  // its address as logs write it
  Reader* reader = nullptr;
  State state = State::kReading;
  std::string in;  // received, not yet parsed
  RequestParser parser;
  Clock::time_point deadline;
  Clock::time_point request_start;
  size_t served = 0;
  bool peer_closed = false;
  bool armed = false;  // registered with epoll
  std::unique_ptr<Exchange> exchange;
  ReplyWriter writer;
  bool piece_failed = false;  // set by the worker that produced no piece
  // When the reply last made progress, and the send queue then (UnsentBytes).
  Clock::time_point last_progress;
  int unsent_at_progress = -1;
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
  listener_on_ = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, loop_->listener_, &ev) == 0;
  return listener_on_;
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
  bool stopped = false;
  while (true) {
    if (loop_->stopping_ && !stopped) {
      // No more connections come in; those waiting for a request end now,
      // and the replies in progress are finished (as their connection's
      // last).
      stopped = true;
      if (listener_on_) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, loop_->listener_, nullptr);
      listener_on_ = false;
      CloseIdle();
    }
    if (stopped && connections_.empty()) break;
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
        OnEvent(static_cast<Connection*>(tag));
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= next_sweep) {
      Sweep();
      next_sweep = now + kSweepInterval;
    }
  }
}

ConnectionLoop::ConnectionLoop(int listener, const ServerOptions& options, RequestHandler* handler)
    : listener_(listener), options_(options), handler_(handler) {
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
  workers_ = std::make_unique<WorkerPool>(options_.threads);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < readers_.size(); ++i) {
    threads.emplace_back([reader = readers_[i].get()] { reader->Loop(); });
  }
  readers_.front()->Loop();
  for (std::thread& t : threads) t.join();
  workers_.reset();  // runs what is still queued (releasing streams), then joins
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
        listener_on_ = false;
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
    auto* conn = new Connection(fd, AddressText(peer, peer_length), Limits(loop_->options_));
    conn->reader = this;
    ++loop_->open_;
    conn->deadline = Clock::now() + loop_->options_.keep_alive_timeout;
    connections_.insert(conn);
    Arm(conn, EPOLLIN);
  }
}

void ConnectionLoop::Reader::Arm(Connection* conn, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = conn;
  const int op = conn->armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  conn->armed = true;
  if (epoll_ctl(epoll_fd_, op, conn->fd, &ev) != 0) {
    if (conn->state == Connection::State::kWriting) return EndReply(conn, false);
    Close(conn);
  }
}

void ConnectionLoop::Reader::OnEvent(Connection* conn) {
  switch (conn->state) {
    case Connection::State::kReading:
    case Connection::State::kDraining:
      return Read(conn);
    case Connection::State::kWriting:
      return Write(conn);
    case Connection::State::kHandling:
    case Connection::State::kProducing:
      return;  // not armed while a worker has it
  }
}

void ConnectionLoop::Reader::Read(Connection* conn) {
  if (conn->state == Connection::State::kDraining) {
    char drop[16 * 1024];
    ssize_t n;
    do {
      n = ::recv(conn->fd, drop, sizeof(drop), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return Arm(conn, EPOLLIN);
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
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Arm(conn, EPOLLIN);
    return Close(conn);
  }
  if (n == 0) conn->peer_closed = true;
  Advance(conn);
}

void ConnectionLoop::Reader::Advance(Connection* conn) {
  RequestParser& parser = conn->parser;
  const bool was_started = parser.started();
  size_t used = 0;
  const RequestParser::Progress progress = parser.Feed(conn->in, &used, conn->peer_closed);
  conn->in.erase(0, used);
  if (!was_started && (parser.started() || progress == RequestParser::Progress::kComplete)) {
    conn->request_start = Clock::now();
    conn->deadline = conn->request_start + loop_->options_.read_timeout;
  }
  switch (progress) {
    case RequestParser::Progress::kNeedMore:
      if (parser.TakeContinueRequest()) SendShort(conn->fd, kContinue);
      if (conn->peer_closed) return Close(conn);
      return Arm(conn, EPOLLIN);
    case RequestParser::Progress::kRefused:
      if (!was_started && !parser.started()) return Close(conn);  // it ended before a request
      return Refuse(conn, parser.refusal_status());
    case RequestParser::Progress::kComplete:
      return Dispatch(conn, parser.TakeRequest());
  }
}

void ConnectionLoop::Reader::Dispatch(Connection* conn, ParsedRequest request) {
  auto exchange = std::make_unique<Exchange>();
  exchange->request = std::move(request);
  exchange->fd = conn->fd;
  exchange->peer = &conn->peer;
  exchange->arrived = Clock::now();
  exchange->last = loop_->stopping_ || conn->peer_closed ||
                   conn->served + 1 >= loop_->options_.keep_alive_max_count;
  conn->exchange = std::move(exchange);
  conn->state = Connection::State::kHandling;
  loop_->workers_->Run([this, conn] { HandleOnWorker(conn); });
}

void ConnectionLoop::Reader::HandleOnWorker(Connection* conn) {
  Exchange* ex = conn->exchange.get();
  loop_->handler_->Handle(ex);
  const HeadFraming framing{ex->announce_close,
                            static_cast<long>(loop_->options_.keep_alive_timeout.count()),
                            loop_->options_.keep_alive_max_count};
  std::string head = ReplyHead(&ex->reply, framing);
  conn->writer.Start(std::move(head), &ex->reply, ex->request.method == "HEAD");
  // A reply of bytes is as good as sent: its lines and its access line go
  // out now, from here. A file or streamed reply may take long: the lines
  // logged so far go out now, the access line when the reply is over.
  if (ex->reply.body == Reply::Body::kBytes) {
    loop_->handler_->Finish(ex);
  } else {
    ex->logs.Write();
  }
  GiveBack(conn);
}

void ConnectionLoop::Reader::ProducePiece(Connection* conn) {
  Exchange* ex = conn->exchange.get();
  std::string piece;
  bool more = false;
  bool ok = true;
  {
    // What the producer logs belongs to the request.
    base::LogCapture capture(&ex->logs);
    try {
      base::StatusOr<bool> r = (*ex->reply.next)(&piece);
      ok = r.ok();
      more = ok && *r;
    } catch (...) {
      ok = false;
    }
  }
  // The producer is released here, on a worker, once it has no more to give.
  if (!ok || !more) ex->reply.next.reset();
  if (ok) conn->writer.AddPiece(std::move(piece), !more);
  conn->piece_failed = !ok;
  GiveBack(conn);
}

void ConnectionLoop::Reader::GiveBack(Connection* conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    returned_.push_back(conn);
  }
  Wake();
}

void ConnectionLoop::Reader::TakeReturned() {
  std::vector<Connection*> back;
  {
    std::lock_guard<std::mutex> lock(mu_);
    back.swap(returned_);
  }
  for (Connection* conn : back) {
    if (conn->state == Connection::State::kProducing && conn->piece_failed) {
      EndReply(conn, false);
      continue;
    }
    // The time the worker took does not count against the client.
    MarkProgress(conn);
    conn->state = Connection::State::kWriting;
    Write(conn);
  }
}

void ConnectionLoop::Reader::Write(Connection* conn) {
  bool progressed = false;
  const ReplyWriter::Result result = conn->writer.Write(conn->fd, &progressed);
  // The time-out counts from the last byte the client accepted.
  if (progressed) MarkProgress(conn);
  switch (result) {
    case ReplyWriter::Result::kBlocked:
    case ReplyWriter::Result::kYield:
      return Arm(conn, EPOLLOUT);
    case ReplyWriter::Result::kNeedPiece:
      conn->state = Connection::State::kProducing;
      loop_->workers_->Run([this, conn] { ProducePiece(conn); });
      return;
    case ReplyWriter::Result::kFailed:
      return EndReply(conn, false);
    case ReplyWriter::Result::kDone:
      return EndReply(conn, true);
  }
}

void ConnectionLoop::Reader::MarkProgress(Connection* conn) {
  conn->last_progress = Clock::now();
  conn->unsent_at_progress = -1;  // looked at only once the reply waits
  conn->deadline = conn->last_progress + QueueCheckInterval();
}

Clock::duration ConnectionLoop::Reader::QueueCheckInterval() const {
  return std::min<Clock::duration>(kQueueCheckInterval, loop_->options_.write_timeout / 4);
}

bool ConnectionLoop::Reader::ReplyStalled(Connection* conn, Clock::time_point now) {
  const int unsent = UnsentBytes(conn->fd);
  if (unsent >= 0 && conn->unsent_at_progress >= 0 && unsent < conn->unsent_at_progress) {
    conn->last_progress = now;
  }
  conn->unsent_at_progress = unsent;
  const Clock::time_point cut = conn->last_progress + loop_->options_.write_timeout;
  if (now >= cut) return true;
  conn->deadline = std::min<Clock::time_point>(now + QueueCheckInterval(), cut);
  return false;
}

void ConnectionLoop::Reader::EndReply(Connection* conn, bool sent) {
  std::unique_ptr<Exchange> ex = std::move(conn->exchange);
  if (ex->reply.body != Reply::Body::kBytes) loop_->handler_->Finish(ex.get());
  if (ex->reply.next) {
    // A stream cut short: its producer is released on a worker, never here.
    loop_->workers_->Run([next = std::move(ex->reply.next)]() mutable { next.reset(); });
  }
  const bool close = !sent || ex->last || loop_->stopping_;
  ex.reset();
  ++conn->served;
  if (close) return Close(conn);
  conn->state = Connection::State::kReading;
  conn->deadline = Clock::now() + loop_->options_.keep_alive_timeout;
  // A pipelined request may have arrived with the one before.
  if (!conn->in.empty()) return Advance(conn);
  Arm(conn, EPOLLIN);
}

void ConnectionLoop::Reader::Sweep() {
  const Clock::time_point now = Clock::now();
  if (!listener_on_ && !loop_->stopping_ && now >= resume_accepting_) ListenerOn();
  std::vector<Connection*> expired;
  for (Connection* conn : connections_) {
    const bool timed = conn->state == Connection::State::kReading ||
                       conn->state == Connection::State::kDraining ||
                       conn->state == Connection::State::kWriting;
    if (timed && now >= conn->deadline) expired.push_back(conn);
  }
  for (Connection* conn : expired) {
    switch (conn->state) {
      case Connection::State::kReading:
        if (conn->parser.started()) {
          Refuse(conn, 408);
        } else {
          Close(conn);  // an idle connection ends without a word
        }
        break;
      case Connection::State::kWriting:
        // Bytes that left the send queue are progress too: the slow reader
        // keeps its connection, a stalled one does not.
        if (ReplyStalled(conn, now)) EndReply(conn, false);
        break;
      default:
        Close(conn);
    }
  }
}

void ConnectionLoop::Reader::CloseIdle() {
  std::vector<Connection*> idle;
  for (Connection* conn : connections_) {
    if (conn->state == Connection::State::kReading || conn->state == Connection::State::kDraining) {
      idle.push_back(conn);
    }
  }
  for (Connection* conn : idle) Close(conn);
}

void ConnectionLoop::Reader::Refuse(Connection* conn, int status) {
  SendShort(conn->fd, RefusalReply(status));
  Refusal r;
  r.status = status;
  r.method = conn->parser.method();
  r.target = conn->parser.target();
  r.client = ClientAddress(conn->parser.forwarded_for(), conn->parser.real_ip(), conn->peer);
  r.latency = Clock::now() - conn->request_start;
  loop_->handler_->Refused(r);
  ::shutdown(conn->fd, SHUT_WR);
  conn->state = Connection::State::kDraining;
  conn->in.clear();
  conn->in.shrink_to_fit();
  conn->deadline = Clock::now() + kDrainTime;
  Arm(conn, EPOLLIN);
}

void ConnectionLoop::Reader::Close(Connection* conn) {
  connections_.erase(conn);
  if (conn->armed) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn->fd, nullptr);
  ::shutdown(conn->fd, SHUT_RDWR);
  ::close(conn->fd);
  --loop_->open_;
  delete conn;
}

}  // namespace web::internal
