#include "web/internal/reply_writer.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "json/json.h"

namespace web::internal {
namespace {

// What one call sends at most before other connections get their turn.
constexpr size_t kTurnBytes = 4 * 1024 * 1024;
// Buffers gathered into one send.
constexpr size_t kMaxIovecs = 16;
// Read at a time from a file the kernel cannot send from.
constexpr size_t kReadPiece = 256 * 1024;

std::string Hex(size_t n) { return base::StrFormat("%zx", n); }

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

}  // namespace

const char* StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocol";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choice";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 306:
      return "unused";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "Internal Server Error";
  }
}

std::string RefusalBody(int status) {
  std::string text;
  switch (status) {
    case 400:
      text = "bad request";
      break;
    case 408:
      text = "request timeout";
      break;
    case 413:
      text = "request body too large";
      break;
    case 414:
      text = "request line too long";
      break;
    case 431:
      text = "request header fields too large";
      break;
    case 501:
      text = "transfer coding not implemented";
      break;
    default:
      text = base::ToLowerASCII(StatusText(status));
      break;
  }
  json::Value body = json::Value::object();
  body["error"] = std::move(text);
  return json::Serialize(body);
}

std::string RefusalReply(int status, std::string_view date) {
  Reply reply;
  reply.status = status;
  reply.fields.emplace("Content-Type", kJSONType);
  reply.SetBytes(RefusalBody(status));
  HeadFraming framing;
  framing.close = true;
  framing.date = date;
  return ReplyHead(&reply, framing) + reply.bytes;
}

std::string ReplyHead(Reply* reply, const HeadFraming& framing) {
  ReplyFields& fields = reply->fields;
  if (framing.close) {
    fields.emplace("Connection", "close");
  } else {
    if (framing.announce_keep_alive) fields.emplace("Connection", "keep-alive");
    fields.emplace("Keep-Alive", "timeout=" + std::to_string(framing.keep_alive_timeout_seconds) +
                                     ", max=" + std::to_string(framing.keep_alive_max_count));
  }
  if (!framing.date.empty()) fields.emplace("Date", std::string(framing.date));
  const bool has_body = reply->body != Reply::Body::kBytes || !reply->bytes.empty();
  if (has_body && !reply->HasField("Content-Type")) fields.emplace("Content-Type", "text/plain");
  switch (reply->body) {
    case Reply::Body::kBytes:
      if (!reply->bytes.empty()) {
        fields.emplace("Content-Length", std::to_string(reply->bytes.size()));
      } else if (reply->status != 304 && reply->status != 204 &&
                 !reply->HasField("Content-Length")) {
        // A 304 tells the size of nothing it sends; a 204 has no content
        // whose length could be told (RFC 9110 8.6).
        fields.emplace("Content-Length", "0");
      }
      break;
    case Reply::Body::kParts:
      fields.emplace("Content-Length", std::to_string(reply->parts_length));
      break;
    case Reply::Body::kStream:
      if (framing.chunked) fields.emplace("Transfer-Encoding", "chunked");
      break;
  }
  // Built by appends rather than printf: every reply pays for it.
  size_t size = 64;
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  head.append("HTTP/1.1 ");
  head.append(std::to_string(reply->status));
  head.push_back(' ');
  head.append(StatusText(reply->status));
  head.append("\r\n");
  for (const auto& [name, value] : fields) {
    head.append(name);
    head.append(": ");
    head.append(value);
    head.append("\r\n");
  }
  head.append("\r\n");
  return head;
}

void ReplyWriter::AddBytes(std::string bytes) {
  if (bytes.empty()) return;
  Out out;
  out.bytes = std::move(bytes);
  queue_.push_back(std::move(out));
}

ReplyWriter::~ReplyWriter() { FilePipe::GiveBack(std::move(pipe_)); }

void ReplyWriter::Start(std::string head, Reply* reply, bool head_only, bool chunked) {
  queue_.clear();
  stream_open_ = false;
  chunked_ = chunked;
  pipe_refused_ = false;
  // Bytes of an earlier reply still in the pipe are not this reply's.
  if (pipe_ != nullptr && pipe_->held() > 0) pipe_.reset();
  AddBytes(std::move(head));
  if (head_only) return;
  switch (reply->body) {
    case Reply::Body::kBytes:
      AddBytes(std::move(reply->bytes));
      break;
    case Reply::Body::kParts:
      for (BodyPart& part : reply->parts) {
        if (part.file == nullptr) {
          AddBytes(std::move(part.bytes));
        } else if (part.length > 0) {
          Out out;
          out.file = std::move(part.file);
          out.offset = part.offset;
          out.left = part.length;
          queue_.push_back(std::move(out));
        }
      }
      reply->parts.clear();
      break;
    case Reply::Body::kStream:
      stream_open_ = true;
      AddPiece(std::move(reply->first_piece), false);
      break;
  }
}

void ReplyWriter::AddPiece(std::string piece, bool last) {
  if (!chunked_) {
    AddBytes(std::move(piece));
    if (last) stream_open_ = false;
    return;
  }
  if (!piece.empty()) {
    AddBytes(Hex(piece.size()) + "\r\n");
    AddBytes(std::move(piece));
    AddBytes("\r\n");
  }
  if (last) {
    AddBytes("0\r\n\r\n");
    stream_open_ = false;
  }
}

ReplyWriter::Result ReplyWriter::Write(int fd, bool* progressed) {
  size_t budget = kTurnBytes;
  while (!queue_.empty()) {
    if (budget == 0) return Result::kYield;
    const Result r = queue_.front().file == nullptr ? SendBytes(fd, &budget, progressed)
                                                    : SendFile(fd, &budget, progressed);
    if (r != Result::kDone) return r;
  }
  if (stream_open_) return Result::kNeedPiece;
  // The reply is over: its pipe, empty now, can serve another.
  FilePipe::GiveBack(std::move(pipe_));
  return Result::kDone;
}

ReplyWriter::Result ReplyWriter::WriteTo(std::string* out, size_t room, bool* progressed) {
  while (!queue_.empty()) {
    if (queue_.front().file != nullptr && !ReadSpanPiece()) return Result::kFailed;
    Out& front = queue_.front();
    const size_t n = std::min(room, front.bytes.size() - front.sent);
    out->append(front.bytes, front.sent, n);
    front.sent += n;
    room -= n;
    if (n > 0) *progressed = true;
    if (front.sent < front.bytes.size()) return Result::kBlocked;
    queue_.pop_front();
  }
  if (stream_open_) return Result::kNeedPiece;
  FilePipe::GiveBack(std::move(pipe_));
  return Result::kDone;
}

ReplyWriter::Result ReplyWriter::SendBytes(int fd, size_t* budget, bool* progressed) {
  iovec iov[kMaxIovecs];
  size_t count = 0;
  size_t total = 0;
  while (count < kMaxIovecs && count < queue_.size() && queue_[count].file == nullptr) {
    Out& out = queue_[count];
    iov[count].iov_base = out.bytes.data() + out.sent;
    iov[count].iov_len = out.bytes.size() - out.sent;
    total += iov[count].iov_len;
    ++count;
  }
  // More follows at once (a file span): the kernel holds these bytes to
  // fill packets with what comes next.
  const bool more = count < queue_.size();
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? Result::kBlocked : Result::kFailed;
  }
  *progressed = *progressed || n > 0;
  size_t sent = static_cast<size_t>(n);
  *budget -= std::min(*budget, sent);
  while (sent > 0) {
    Out& out = queue_.front();
    const size_t take = std::min(sent, out.bytes.size() - out.sent);
    out.sent += take;
    sent -= take;
    if (out.sent == out.bytes.size()) queue_.pop_front();
  }
  return static_cast<size_t>(n) < total ? Result::kBlocked : Result::kDone;
}

bool ReplyWriter::ReadSpanPiece() {
  Out& span = queue_.front();
  std::string bytes(static_cast<size_t>(std::min<uint64_t>(span.left, kReadPiece)), '\0');
  ssize_t got;
  do {
    got = ::pread(span.file->fd(), bytes.data(), bytes.size(), static_cast<off_t>(span.offset));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  bytes.resize(static_cast<size_t>(got));
  span.offset += static_cast<uint64_t>(got);
  span.left -= static_cast<uint64_t>(got);
  if (span.left == 0) queue_.pop_front();
  Out out;
  out.bytes = std::move(bytes);
  queue_.push_front(std::move(out));
  return true;
}

ReplyWriter::Result ReplyWriter::ReadInstead(int error) {
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return Result::kFailed;
  return ReadSpanPiece() ? Result::kDone : Result::kFailed;
}

ReplyWriter::Result ReplyWriter::SendFile(int fd, size_t* budget, bool* progressed) {
  // One try per reply: where no pipe can be had, each try costs system calls.
  if (pipe_ == nullptr && !pipe_refused_) {
    pipe_ = FilePipe::Take();
    pipe_refused_ = pipe_ == nullptr;
  }
  if (pipe_ != nullptr) return SendFileThroughPipe(fd, budget, progressed);
  Out& span = queue_.front();
  off_t offset = static_cast<off_t>(span.offset);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(span.left, *budget));
  ssize_t n;
  do {
    n = ::sendfile(fd, span.file->fd(), &offset, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::kBlocked;
    // This file cannot be sent by the kernel: its next piece goes as bytes.
    return ReadInstead(errno);
  }
  if (n == 0) return Result::kFailed;  // the file is shorter than announced
  *progressed = true;
  *budget -= std::min(*budget, static_cast<size_t>(n));
  span.offset += static_cast<uint64_t>(n);
  span.left -= static_cast<uint64_t>(n);
  if (span.left == 0) queue_.pop_front();
  return Result::kDone;
}

// The front span's next bytes go into the pipe once the pipe is empty, and
// from it into the socket. The span stays at the front until the pipe has
// given the socket all of its bytes, so that nothing queued behind it
// overtakes them.
ReplyWriter::Result ReplyWriter::SendFileThroughPipe(int fd, size_t* budget, bool* progressed) {
  Out& span = queue_.front();
  if (pipe_->held() == 0) {
    const ssize_t n = pipe_->Fill(span.file->fd(), &span.offset, span.left);
    // The pipe is empty: a file it cannot take goes as bytes.
    if (n < 0) return ReadInstead(errno);
    if (n == 0) return Result::kFailed;  // the file is shorter than announced
    span.left -= static_cast<uint64_t>(n);
  }
  const bool more = span.left > 0 || queue_.size() > 1 || stream_open_;
  const ssize_t n = pipe_->Drain(fd, more);
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? Result::kBlocked : Result::kFailed;
  }
  if (n == 0) return Result::kBlocked;
  *progressed = true;
  *budget -= std::min(*budget, static_cast<size_t>(n));
  // When the socket took only part of what the pipe held, the rest is
  // offered again at once: the client has often made room meanwhile, and
  // waiting to be told so would leave its socket empty for that long. The
  // socket refuses it (EAGAIN) when it is still full.
  if (pipe_->held() == 0 && span.left == 0) queue_.pop_front();
  return Result::kDone;
}

}  // namespace web::internal
