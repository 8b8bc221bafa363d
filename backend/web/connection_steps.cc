#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "web/client_address.h"
#include "web/connection_reader.h"
#include "web/framing.h"
#include "web/kept_bodies.h"
#include "web/receive_buffers.h"
#include "web/reply_date.h"

namespace web::internal {
namespace {

// Bytes written to the socket that the peer has not acknowledged yet (the
// send queue); -1 when the kernel does not say. A reply's bytes can sit in a
// large send buffer for minutes while a slow reader takes them, without the
// socket ever becoming writable: the queue shrinking is the client's progress.
int UnsentBytes(int fd) {
  int unsent = 0;
  return ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : -1;
}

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

void ConnectionLoop::Reader::Process(Connection* conn, Step step) {
  conn->reads = 0;
  while (step != Step::kLetGo) {
    switch (step) {
      case Step::kRead:
        step = conn->state == Connection::State::kDraining ? Drain(conn) : Read(conn);
        break;
      case Step::kParse:
        step = Advance(conn);
        break;
      case Step::kHandle:
        step = Handle(conn);
        break;
      case Step::kWrite:
        step = Write(conn);
        break;
      case Step::kExpire:
        step = Expire(conn);
        break;
      case Step::kLetGo:
        break;
    }
  }
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Read(Connection* conn) {
  // Received into the thread's buffer first, so that a connection holds only
  // the bytes it sent, not a read buffer of its own.
  char* const buffer = ReceiveBuffers::Mine();
  ssize_t n;
  do {
    n = ::recv(conn->fd, buffer, kReadBytes, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Park(conn, EPOLLIN);
    return Close(conn);
  }
  if (n == 0) conn->peer_closed = true;
  conn->request_bytes += static_cast<uint64_t>(n);
  const std::string_view got(buffer, static_cast<size_t>(n));
  if (conn->in.empty()) {
    conn->fresh = got;
  } else {
    conn->in.append(got);
  }
  conn->read_full = got.size() == kReadBytes;
  ++conn->reads;
  return Step::kParse;
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Drain(Connection* conn) {
  char drop[16 * 1024];
  ssize_t n;
  do {
    n = ::recv(conn->fd, drop, sizeof(drop), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return Park(conn, EPOLLIN);
  return Close(conn);
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Advance(Connection* conn) {
  RequestParser& parser = conn->parser;
  const bool was_started = parser.started();
  size_t used = 0;
  const bool from_fresh = conn->in.empty();
  const RequestParser::Progress progress =
      parser.Feed(from_fresh ? conn->fresh : std::string_view(conn->in), &used, conn->peer_closed);
  if (from_fresh) {
    conn->in.assign(conn->fresh.substr(used));
    conn->fresh = {};
  } else {
    conn->in.erase(0, used);
  }
  if (!was_started && (parser.started() || progress == RequestParser::Progress::kComplete)) {
    conn->request_start = Clock::now();
    conn->deadline = conn->request_start + loop_->options_.read_timeout;
  }
  switch (progress) {
    case RequestParser::Progress::kNeedMore:
      if (parser.TakeContinueRequest()) SendShort(conn->fd, kContinue);
      if (conn->peer_closed) return Close(conn);
      // More is likely waiting right behind a full buffer.
      if (conn->read_full && conn->reads < kReadRounds) return Step::kRead;
      return Park(conn, EPOLLIN);
    case RequestParser::Progress::kRefused:
      if (!was_started && !parser.started()) return Close(conn);  // it ended before a request
      return Refuse(conn, parser.refusal_status());
    case RequestParser::Progress::kComplete:
      return Step::kHandle;
  }
  return Close(conn);
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Handle(Connection* conn) {
  conn->exchange = std::make_unique<Exchange>();
  Exchange* ex = conn->exchange.get();
  ex->request = conn->parser.TakeRequest();
  ex->fd = conn->fd;
  ex->peer = &conn->peer;
  ex->arrived = Clock::now();
  ex->last = loop_->stopping_ || conn->peer_closed ||
             conn->served + 1 >= loop_->options_.keep_alive_max_count;
  loop_->handler_->Handle(ex);
  const ReplyEnd end = DecideReplyEnd(ex->request.version_minor, ex->request.keep_alive, ex->last,
                                      ex->reply.body == Reply::Body::kStream);
  ex->last = end.close;
  const DateText date = CurrentReplyDate();
  const HeadFraming framing{end.close,
                            end.announce_keep_alive,
                            end.chunked,
                            static_cast<long>(loop_->options_.keep_alive_timeout.count()),
                            loop_->options_.keep_alive_max_count,
                            date.view()};
  conn->writer.Start(ReplyHead(&ex->reply, framing), &ex->reply, ex->request.method == "HEAD",
                     end.chunked);
  // A reply of bytes is as good as sent: its lines and its access line go
  // out now. A file or streamed reply may take long: the lines logged so far
  // go out now, the access line when the reply is over.
  if (ex->reply.body == Reply::Body::kBytes) {
    loop_->handler_->Finish(ex);
  } else {
    ex->logs.Write();
  }
  // The time the handler took does not count against the client.
  MarkProgress(conn);
  conn->state = Connection::State::kWriting;
  return Step::kWrite;
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Write(Connection* conn) {
  bool progressed = false;
  const ReplyWriter::Result result = conn->writer.Write(conn->fd, &progressed);
  // The time-out counts from the last byte the client accepted.
  if (progressed) MarkProgress(conn);
  switch (result) {
    case ReplyWriter::Result::kBlocked:
    case ReplyWriter::Result::kYield:
      return Park(conn, EPOLLOUT);
    case ReplyWriter::Result::kNeedPiece:
      return ProducePiece(conn) ? Step::kWrite : EndReply(conn, false);
    case ReplyWriter::Result::kFailed:
      return EndReply(conn, false);
    case ReplyWriter::Result::kDone:
      return EndReply(conn, true);
  }
  return EndReply(conn, false);
}

bool ConnectionLoop::Reader::ProducePiece(Connection* conn) {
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
  // The producer is released once it has no more to give, and what the
  // request logged goes out before the reply's last bytes do, so that a
  // client that has read the whole reply finds the lines of its request
  // written (its access line follows when the reply is over).
  if (!ok || !more) ex->reply.next.reset();
  if (!ok) return false;
  if (!more) ex->logs.Write();
  conn->writer.AddPiece(std::move(piece), !more);
  // The time the producer took does not count against the client.
  MarkProgress(conn);
  return true;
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

ConnectionLoop::Reader::Step ConnectionLoop::Reader::EndReply(Connection* conn, bool sent) {
  std::unique_ptr<Exchange> ex = std::move(conn->exchange);
  if (ex->reply.body != Reply::Body::kBytes) loop_->handler_->Finish(ex.get());
  // A stream cut short releases its producer here.
  ex->reply.next.reset();
  const bool close = !sent || ex->last || loop_->stopping_;
  ReuseBody(std::move(ex->request.body));
  ex.reset();
  ++conn->served;
  if (close) return Close(conn);
  conn->state = Connection::State::kReading;
  conn->deadline = Clock::now() + loop_->options_.keep_alive_timeout;
  conn->read_full = false;
  conn->request_bytes = conn->in.size();
  conn->idle_since = Clock::now();
  // A pipelined request may have arrived with the one before.
  if (!conn->in.empty()) return Step::kParse;
  return Park(conn, EPOLLIN);
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Refuse(Connection* conn, int status) {
  SendShort(conn->fd, RefusalReply(status, CurrentReplyDate().view()));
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
  return Park(conn, EPOLLIN);
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Expire(Connection* conn) {
  switch (conn->state) {
    case Connection::State::kReading:
      // An idle connection ends without a word.
      return conn->parser.started() ? Refuse(conn, 408) : Close(conn);
    case Connection::State::kWriting:
      return EndReply(conn, false);
    default:
      return Close(conn);
  }
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Park(Connection* conn, uint32_t events) {
  // Once the loop stops, a connection waiting for a request ends.
  if (loop_->stopping_ && conn->state == Connection::State::kReading) return Close(conn);
  // Armed while still held, so that nobody else can close it meanwhile; an
  // event that comes before the slot is let go is this thread's to serve.
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = EventData(conn->slot, conn->generation);
  const int op = conn->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(epoll_fd_, op, conn->fd, &ev) != 0) {
    if (conn->state == Connection::State::kWriting) return EndReply(conn, false);
    return Close(conn);
  }
  conn->registered = true;
  bool stopped_under_it = false;
  {
    MutexLock lock(&mu_);
    Slot& slot = slots_[conn->slot];
    // A stop that came meanwhile passed over it while it was held.
    stopped_under_it = stop_seen_ && conn->state == Connection::State::kReading;
    if (!slot.pending && !stopped_under_it) {
      slot.held = false;
      return Step::kLetGo;
    }
    slot.pending = false;
  }
  if (stopped_under_it) return Close(conn);
  return conn->state == Connection::State::kWriting ? Step::kWrite : Step::kRead;
}

}  // namespace web::internal
