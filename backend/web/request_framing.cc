/*
 * Frames one HTTP/1.x request from bytes that arrive in pieces. Feed skips blank lines before the
 * request, waits for the whole head and parses it once with ParseHead. It then hands over to
 * ReadBody, which steps through the fixed-length or chunked phases. Header lines are rebuilt into
 * head_, with Range, Accept-Encoding and Content-Type moved to internal names. A field that
 * already carries an internal name is moved to an ignored name, and Finish appends a
 * Content-Length for the body read. Every failure goes through Refuse, which stores the status and
 * ends in kDone. TakeRequest joins head_ and body_.
 */
#include "web/request_framing.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/log.h"
#include "base/strings.h"

namespace web::internal {
namespace {

// A chunk-size line (size and extensions) longer than this is refused 400.
constexpr size_t kMaxChunkLineBytes = 4096;

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The methods the engine parses; any other is refused here as it would be there.
bool KnownMethod(std::string_view m) {
  for (std::string_view known :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"}) {
    if (m == known) return true;
  }
  return false;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Where the head ends (the index after its blank line), or npos. A line may
// end in CRLF or in a bare LF.
size_t FindHeadEnd(std::string_view in, size_t from) {
  // The search restarts at each LF. Example: for 'A\r\n\r\n' it finds the LF at 2, sees CR LF
  // after it and returns 5.
  for (size_t nl = in.find('\n', from); nl != std::string_view::npos; nl = in.find('\n', nl + 1)) {
    if (nl + 1 < in.size() && in[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < in.size() && in[nl + 1] == '\r' && in[nl + 2] == '\n') return nl + 3;
  }
  return std::string_view::npos;
}

// The decimal value of a Content-Length element; false when it is not
// digits only. Values past what 64 bits hold come out as the largest one.
bool ParseLength(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // This check keeps v*10+digit from wrapping. Once v is saturated it stays at the maximum,
    // because every later digit fails the check again.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      v = std::numeric_limits<uint64_t>::max();
    } else {
      v = v * 10 + digit;
    }
  }
  *out = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

// The line of *in that starts at 0, without its line end; false while it
// has not fully arrived.
bool TakeLine(std::string* in, std::string* line) {
  const size_t nl = in->find('\n');
  if (nl == std::string::npos) return false;
  size_t end = nl;
  // Only a CR right before the LF is stripped, so a bare LF also ends a line.
  if (end > 0 && (*in)[end - 1] == '\r') --end;
  line->assign(*in, 0, end);
  in->erase(0, nl + 1);
  return true;
}

std::string_view InternalHeaderName(std::string_view name) {
  if (base::EqualFoldASCII(name, "Range")) return kShieldedRange;
  if (base::EqualFoldASCII(name, "Accept-Encoding")) return kShieldedAcceptEncoding;
  if (base::EqualFoldASCII(name, "Content-Type")) return kShieldedContentType;
  return name;
}

// What a request header line's name becomes in the assembled request; empty
// to keep it.
std::string_view ShieldedName(std::string_view name) {
  const std::string_view internal = InternalHeaderName(name);
  // A different data pointer means InternalHeaderName renamed the field; when there is no rename
  // it returns name itself.
  if (internal.data() != name.data()) return internal;
  if (base::EqualFoldASCII(name, kShieldedRange) ||
      base::EqualFoldASCII(name, kShieldedAcceptEncoding) ||
      base::EqualFoldASCII(name, kShieldedContentType)) {
    // A field sent under one of the internal names is moved aside, so that it cannot be taken for
    // a field renamed here.
    return "X-Discshelf-Ignored";
  }
  return {};
}

}  // namespace

std::string RefusalReply(int status) {
  // The reply has no body and asks for the connection to be closed.
  return base::StrFormat("HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status,
                         ReasonPhrase(status));
}

bool RequestAssembler::TakeContinueRequest() {
  // Reports a wanted interim reply at most once, because reading the flag clears it.
  const bool requested = continue_requested_;
  continue_requested_ = false;
  return requested;
}

RequestAssembler::Progress RequestAssembler::Refuse(int status) {
  refusal_ = status;
  continue_requested_ = false;
  phase_ = Phase::kDone;
  return Progress::kRefused;
}

RequestAssembler::Progress RequestAssembler::Feed(std::string* in, bool peer_closed) {
  // After kDone, further calls repeat the stored outcome without touching in.
  if (phase_ == Phase::kDone) return refusal_ != 0 ? Progress::kRefused : Progress::kComplete;
  if (phase_ == Phase::kHead) {
    // Empty lines before a request line are skipped.
    if (!started_) {
      size_t skip = 0;
      while (skip < in->size() && ((*in)[skip] == '\r' || (*in)[skip] == '\n')) ++skip;
      in->erase(0, skip);
      // A stream that closes with nothing, or with only blank lines, is refused 400.
      if (in->empty()) return peer_closed ? Refuse(400) : Progress::kNeedMore;
      started_ = true;
    }
    // The search restarts two bytes before the end of the last scan, so a blank line split across
    // pieces is still found. With 'X\r\n\r' held, scanned_ is 4 and the search starts at the LF at
    // 2; a following '\n' then completes the head at 5.
    const size_t end = FindHeadEnd(*in, scanned_ >= 2 ? scanned_ - 2 : 0);
    if (end == std::string::npos) {
      scanned_ = in->size();
      const size_t first_line = in->find('\n');
      // While no LF has come, everything held is request line, and it is too long once it passes
      // the limit plus one byte for a CR.
      if (first_line == std::string::npos && in->size() > limits_.max_request_line_bytes + 1) {
        return Refuse(414);
      }
      if (in->size() > limits_.max_head_bytes) return Refuse(431);
      return peer_closed ? Refuse(400) : Progress::kNeedMore;
    }
    if (end > limits_.max_head_bytes) return Refuse(431);
    const Progress parsed = ParseHead(std::string_view(*in).substr(0, end));
    in->erase(0, end);
    // kNeedMore from ParseHead means the head was accepted and a body phase is set.
    if (parsed != Progress::kNeedMore) return parsed;
    // The interim reply only makes sense while the body has still to come.
    if (continue_requested_ && !in->empty()) continue_requested_ = false;
  }
  return ReadBody(in, peer_closed);
}

RequestAssembler::Progress RequestAssembler::ParseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  // Splitting on LF and then trimming one CR accepts both of the line ends that FindHeadEnd
  // accepts.
  for (size_t start = 0; start < head.size();) {
    size_t nl = head.find('\n', start);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return Refuse(400);

  // Request line: method SP target SP version.
  const std::string_view request_line = lines.front();
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  // The request line needs exactly two spaces: 'GET /a b HTTP/1.1' has a third and is refused 400.
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Refuse(400);
  }
  method_ = std::string(request_line.substr(0, sp1));
  target_ = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = request_line.substr(sp2 + 1);
  if (!KnownMethod(method_) || target_.empty()) return Refuse(400);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refuse(400);
  // The length is checked after the syntax, so a malformed long line is refused 400 rather than
  // 414.
  if (request_line.size() > limits_.max_request_line_bytes) return Refuse(414);
  const bool http10 = version == "HTTP/1.0";

  // head_ is rebuilt from the parsed lines with CRLF endings throughout, rather than copied raw.
  head_.reserve(head.size() + 32);
  head_.append(request_line);
  head_.append("\r\n");
  bool has_length = false;
  uint64_t length = 0;
  bool length_malformed = false;
  bool length_differs = false;
  std::vector<std::string_view> codings;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() > limits_.max_header_line_bytes) return Refuse(431);
    // A folded line or a name that is no token (blanks before the colon included).
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Refuse(400);
    const std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return Refuse(400);
    const std::string_view value = base::TrimSpaceAndTab(line.substr(colon + 1));

    if (base::EqualFoldASCII(name, "Content-Length")) {
      // Every comma-separated element is checked. '5, 5' keeps length 5, '5, 6' sets
      // length_differs, and the empty element after the comma in '5,' is malformed.
      size_t from = 0;
      while (from <= value.size()) {
        size_t comma = value.find(',', from);
        if (comma == std::string_view::npos) comma = value.size();
        uint64_t v = 0;
        if (!ParseLength(base::TrimSpaceAndTab(value.substr(from, comma - from)), &v)) {
          length_malformed = true;
        } else if (has_length && v != length) {
          length_differs = true;
        } else {
          has_length = true;
          length = v;
        }
        from = comma + 1;
      }
      // Content-Length lines are not copied into head_, because Finish appends one for the body
      // actually read.
      continue;
    }
    if (base::EqualFoldASCII(name, "Transfer-Encoding")) {
      size_t from = 0;
      while (from <= value.size()) {
        size_t comma = value.find(',', from);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view coding = base::TrimSpaceAndTab(value.substr(from, comma - from));
        if (!coding.empty()) codings.push_back(coding);
        from = comma + 1;
      }
      // An empty Transfer-Encoding value still counts as a coding, so it is refused rather than
      // treated as absent.
      if (value.empty()) codings.push_back(value);
      continue;
    }
    if (base::EqualFoldASCII(name, "Expect") && base::EqualFoldASCII(value, "100-continue")) {
      // The Expect line is not forwarded, and an HTTP/1.0 request never gets the interim reply.
      continue_requested_ = !http10;
      continue;
    }
    // Only the first X-Forwarded-For and the first X-Real-IP are kept here, but every copy still
    // goes into head_.
    if (base::EqualFoldASCII(name, "X-Forwarded-For") && forwarded_for_.empty()) {
      forwarded_for_ = std::string(value);
    } else if (base::EqualFoldASCII(name, "X-Real-IP") && real_ip_.empty()) {
      real_ip_ = std::string(value);
    }
    const std::string_view rename = ShieldedName(name);
    // A rename can make the line longer, so the renamed length is checked against the same limit.
    if (!rename.empty() &&
        line.size() - name.size() + rename.size() > limits_.max_header_line_bytes) {
      return Refuse(431);
    }
    head_.append(rename.empty() ? name : rename);
    // The value is copied from the colon on, so its original spacing is kept.
    head_.append(line.substr(colon));
    head_.append("\r\n");
  }
  // Checked on the rebuilt head, which can be longer than the head received once fields are
  // renamed.
  if (head_.size() > limits_.max_head_bytes) return Refuse(431);

  if (!codings.empty()) {
    // Content-Length beside Transfer-Encoding, or a coded body in a request
    // that cannot carry one, is framing nobody can trust.
    if (has_length || length_malformed || http10) return Refuse(400);
    // Only a single 'chunked' coding is served: 'gzip, chunked' lists two codings and gets 501.
    if (codings.size() != 1 || !base::EqualFoldASCII(codings.front(), "chunked"))
      return Refuse(501);
    phase_ = Phase::kChunkSize;
    return Progress::kNeedMore;
  }
  if (length_malformed || length_differs) return Refuse(400);
  // A length past the limit is refused before any body is read, and a saturated length lands here
  // too.
  if (length > limits_.max_body_bytes) return Refuse(413);
  remaining_ = length;
  if (length == 0) continue_requested_ = false;
  phase_ = Phase::kFixedBody;
  return Progress::kNeedMore;
}

RequestAssembler::Progress RequestAssembler::ReadBody(std::string* in, bool peer_closed) {
  std::string line;
  while (true) {
    switch (phase_) {
      case Phase::kFixedBody: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in->size()));
        // When the whole buffer is body and nothing is held yet, a swap avoids the copy and leaves
        // in with the empty old body_.
        if (body_.empty() && take == in->size()) {
          body_.swap(*in);
        } else {
          body_.append(*in, 0, take);
          in->erase(0, take);
        }
        remaining_ -= take;
        if (remaining_ == 0) return Finish();
        // A peer that closes before the declared length has arrived sent a truncated body, refused
        // 400.
        return peer_closed ? Refuse(400) : Progress::kNeedMore;
      }
      case Phase::kChunkSize: {
        if (!TakeLine(in, &line)) {
          if (in->size() > kMaxChunkLineBytes) return Refuse(400);
          return peer_closed ? Refuse(400) : Progress::kNeedMore;
        }
        if (line.size() > kMaxChunkLineBytes) return Refuse(400);
        const std::string_view size_text = base::TrimSpaceAndTab(
            std::string_view(line).substr(0, std::min(line.find(';'), line.size())));
        if (size_text.empty()) return Refuse(400);
        uint64_t size = 0;
        for (char c : size_text) {
          const int d = HexDigit(c);
          if (d < 0) return Refuse(400);
          // Any size past the limit is refused, however many digits follow.
          if (size > limits_.max_body_bytes) continue;
          size = size * 16 + static_cast<uint64_t>(d);
        }
        // The limit covers the whole body. With a limit of 16 and 10 bytes already read, a chunk
        // of 7 is refused 413.
        if (size > limits_.max_body_bytes - body_.size()) return Refuse(413);
        if (size == 0) {
          phase_ = Phase::kTrailer;
        } else {
          remaining_ = size;
          phase_ = Phase::kChunkData;
        }
        break;
      }
      case Phase::kChunkData: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in->size()));
        body_.append(*in, 0, take);
        in->erase(0, take);
        remaining_ -= take;
        if (remaining_ > 0) return peer_closed ? Refuse(400) : Progress::kNeedMore;
        phase_ = Phase::kChunkDataEnd;
        break;
      }
      case Phase::kChunkDataEnd: {
        // A lone CR may be the first half of the line end after the data, so the code waits for
        // more.
        if (in->empty() || (in->size() == 1 && (*in)[0] == '\r')) {
          return peer_closed ? Refuse(400) : Progress::kNeedMore;
        }
        // Bytes other than a line end after the chunk data are refused 400, even when no LF has
        // come yet.
        if (!TakeLine(in, &line) || !line.empty()) return Refuse(400);
        phase_ = Phase::kChunkSize;
        break;
      }
      case Phase::kTrailer: {
        // Trailer fields are read and dropped.
        if (!TakeLine(in, &line)) {
          if (trailer_bytes_ + in->size() > limits_.max_head_bytes) return Refuse(431);
          return peer_closed ? Refuse(400) : Progress::kNeedMore;
        }
        // Each line counts two bytes for its end, whether it came as CRLF or as a bare LF.
        trailer_bytes_ += line.size() + 2;
        if (trailer_bytes_ > limits_.max_head_bytes) return Refuse(431);
        if (line.empty()) return Finish();
        break;
      }
      case Phase::kHead:
      case Phase::kDone:
        // Feed never calls ReadBody in these phases; if they are reached, they are refused 400.
        return Refuse(400);
    }
  }
}

RequestAssembler::Progress RequestAssembler::Finish() {
  continue_requested_ = false;
  // Every complete request carries a Content-Length, chunked ones included, whose body is now
  // plain.
  head_.append(base::StrFormat("Content-Length: %zu\r\n\r\n", body_.size()));
  phase_ = Phase::kDone;
  return Progress::kComplete;
}

std::string RequestAssembler::TakeRequest() {
  std::string out = std::move(head_);
  out.append(body_);
  body_.clear();
  // shrink_to_fit releases the body buffer, which may have been swapped in from the caller's
  // input.
  body_.shrink_to_fit();
  return out;
}

}  // namespace web::internal
