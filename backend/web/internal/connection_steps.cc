#include "web/internal/connection_steps.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "web/internal/client_address.h"
#include "web/internal/framing.h"
#include "web/internal/kept_bodies.h"
#include "web/internal/receive_buffers.h"
#include "web/internal/reply_date.h"

namespace web::internal {

void ConnectionSteps::Process(Connection* conn, Step step) {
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
      case Step::kRun:
        step = Run(conn);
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

Step ConnectionSteps::Read(Connection* conn) {
  // Received into the thread's buffer first, so that a connection holds only
  // the bytes it sent, not a read buffer of its own.
  char* const buffer = ReceiveBuffers::Mine();
  const ssize_t n = io_->Receive(conn, buffer, kReadBytes);
  if (n == ConnectionIo::kNothingYet) return Park(conn, Wait::kReadable);
  if (n < 0) return Close(conn);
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

Step ConnectionSteps::Drain(Connection* conn) {
  char drop[16 * 1024];
  const ssize_t n = io_->Receive(conn, drop, sizeof(drop));
  if (n > 0 || n == ConnectionIo::kNothingYet) return Park(conn, Wait::kReadable);
  return Close(conn);
}

Step ConnectionSteps::Advance(Connection* conn) {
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
    conn->deadline = conn->request_start + options_.read_timeout;
  }
  switch (progress) {
    case RequestParser::Progress::kNeedMore:
      if (parser.TakeContinueRequest()) io_->SendShort(conn, kContinue);
      if (conn->peer_closed) return Close(conn);
      // More is likely waiting right behind a full buffer.
      if (conn->read_full && conn->reads < kReadRounds) return Step::kRead;
      return Park(conn, Wait::kReadable);
    case RequestParser::Progress::kRefused:
      if (!was_started && !parser.started()) return Close(conn);  // it ended before a request
      return Refuse(conn, parser.refusal_status());
    case RequestParser::Progress::kComplete:
      return Step::kHandle;
  }
  return Close(conn);
}

Step ConnectionSteps::Handle(Connection* conn) {
  conn->exchange = std::make_unique<Exchange>();
  Exchange* ex = conn->exchange.get();
  ex->request = conn->parser.TakeRequest();
  ex->fd = conn->fd.get();
  ex->peer = &conn->peer;
  ex->arrived = Clock::now();
  ex->last = stopping() || conn->peer_closed || conn->served + 1 >= options_.keep_alive_max_count;
  ex->heavy = handler_->Route(ex);
  if (ex->heavy && !heavy_->TakeOrQueue(conn)) return Step::kLetGo;
  return Step::kRun;
}

Step ConnectionSteps::Run(Connection* conn) {
  Exchange* ex = conn->exchange.get();
  // A stop may have come while it waited in line.
  ex->last = ex->last || stopping();
  if (ex->heavy) io_->StandAside();
  handler_->Handle(ex);
  if (ex->heavy) {
    if (Connection* next = heavy_->Leave()) io_->Resume(next);
  }
  const ReplyEnd end = DecideReplyEnd(ex->request.version_minor, ex->request.keep_alive, ex->last,
                                      ex->reply.body == Reply::Body::kStream);
  ex->last = end.close;
  const DateText date = CurrentReplyDate();
  const HeadFraming framing{end.close,
                            end.announce_keep_alive,
                            end.chunked,
                            static_cast<long>(options_.keep_alive_timeout.count()),
                            options_.keep_alive_max_count,
                            date.view()};
  conn->writer.Start(ReplyHead(&ex->reply, framing), &ex->reply, ex->request.method == "HEAD",
                     end.chunked);
  // A reply of bytes is as good as sent: its lines and its access line go
  // out now. A file or streamed reply may take long: the lines logged so far
  // go out now, the access line when the reply is over.
  if (ex->reply.body == Reply::Body::kBytes) {
    handler_->Finish(ex);
  } else {
    ex->logs.Write();
  }
  // The time the handler took does not count against the client.
  MarkProgress(conn);
  conn->state = Connection::State::kWriting;
  return Step::kWrite;
}

Step ConnectionSteps::Write(Connection* conn) {
  bool progressed = false;
  const ReplyWriter::Result result = io_->WriteReply(conn, &progressed);
  // The time-out counts from the last byte the client accepted.
  if (progressed) MarkProgress(conn);
  switch (result) {
    case ReplyWriter::Result::kBlocked:
    case ReplyWriter::Result::kYield:
      return Park(conn, Wait::kWritable);
    case ReplyWriter::Result::kNeedPiece:
      return ProducePiece(conn) ? Step::kWrite : EndReply(conn, false);
    case ReplyWriter::Result::kFailed:
      return EndReply(conn, false);
    case ReplyWriter::Result::kDone:
      return EndReply(conn, true);
  }
  return EndReply(conn, false);
}

bool ConnectionSteps::ProducePiece(Connection* conn) {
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

void ConnectionSteps::MarkProgress(Connection* conn) {
  conn->last_progress = Clock::now();
  conn->unsent_at_progress = -1;  // looked at only once the reply waits
  conn->deadline = conn->last_progress + QueueCheckInterval(options_);
}

Clock::duration QueueCheckInterval(const ServerOptions& options) {
  return std::min<Clock::duration>(kQueueCheckInterval, options.write_timeout / 4);
}

Step ConnectionSteps::EndReply(Connection* conn, bool sent) {
  std::unique_ptr<Exchange> ex = std::move(conn->exchange);
  if (ex->reply.body != Reply::Body::kBytes) handler_->Finish(ex.get());
  // A stream cut short releases its producer here.
  ex->reply.next.reset();
  const bool close = !sent || ex->last || stopping();
  ReuseBody(std::move(ex->request.body));
  ex.reset();
  ++conn->served;
  if (close) return Close(conn);
  conn->state = Connection::State::kReading;
  conn->deadline = Clock::now() + options_.keep_alive_timeout;
  conn->read_full = false;
  conn->request_bytes = conn->in.size();
  conn->idle_since = Clock::now();
  // A pipelined request may have arrived with the one before.
  if (!conn->in.empty()) return Step::kParse;
  return Park(conn, Wait::kReadable);
}

Step ConnectionSteps::Refuse(Connection* conn, int status) {
  io_->SendShort(conn, RefusalReply(status, CurrentReplyDate().view()));
  Refusal r;
  r.status = status;
  r.method = conn->parser.method();
  r.target = conn->parser.target();
  r.client = ClientAddress(conn->parser.forwarded_for(), conn->parser.real_ip(), conn->peer);
  r.latency = Clock::now() - conn->request_start;
  handler_->Refused(r);
  io_->ShutdownWrite(conn);
  conn->state = Connection::State::kDraining;
  conn->in.clear();
  conn->in.shrink_to_fit();
  conn->deadline = Clock::now() + kDrainTime;
  return Park(conn, Wait::kReadable);
}

Step ConnectionSteps::Expire(Connection* conn) {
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

Step ConnectionSteps::Park(Connection* conn, Wait wait) {
  // Once the loop stops, a connection waiting for a request ends.
  if (stopping() && conn->state == Connection::State::kReading) return Close(conn);
  switch (io_->Arm(conn, wait)) {
    case ConnectionIo::Armed::kLetGo:
      return Step::kLetGo;
    case ConnectionIo::Armed::kServeNow:
      return conn->state == Connection::State::kWriting ? Step::kWrite : Step::kRead;
    case ConnectionIo::Armed::kFailed:
      if (conn->state == Connection::State::kWriting) return EndReply(conn, false);
      return Close(conn);
    case ConnectionIo::Armed::kStopped:
      break;
  }
  return Close(conn);
}

Step ConnectionSteps::Close(Connection* conn) {
  io_->Close(conn);
  return Step::kLetGo;
}

}  // namespace web::internal
