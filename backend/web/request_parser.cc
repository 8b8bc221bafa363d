#include "web/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <limits>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "web/framing.h"
#include "web/request_parser_state.h"

namespace web::internal {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// The methods the router serves; any other is refused.
bool KnownMethod(std::string_view m) {
  for (std::string_view known :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"}) {
    if (m == known) return true;
  }
  return false;
}

// The method and target of a request line "method SP target SP version",
// as the access line of a refusal shows them (the target as received);
// false when the line has not that form.
bool SplitRequestLine(std::string_view line, std::string_view* method, std::string_view* target) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return false;
  }
  *method = line.substr(0, sp1);
  *target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  return true;
}

// The origin form of a request target: an absolute-form target
// ("http://host:port/path?query") comes out as its path and query, any other
// as received. Empty when an absolute-form target names no host.
std::string OriginForm(std::string_view target) {
  size_t scheme = 0;
  if (base::HasPrefixFoldASCII(target, "http://")) {
    scheme = 7;
  } else if (base::HasPrefixFoldASCII(target, "https://")) {
    scheme = 8;
  } else {
    return std::string(target);
  }
  const std::string_view rest = target.substr(scheme);
  const size_t path = rest.find_first_of("/?");
  if (rest.empty() || path == 0) return {};
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '?') return "/" + std::string(rest.substr(path));
  return std::string(rest.substr(path));
}

}  // namespace

RequestParser::RequestParser(const FramingLimits& limits)
    : state_(std::make_unique<State>(limits)) {}

RequestParser::~RequestParser() = default;

bool RequestParser::started() const { return state_->started; }

bool RequestParser::TakeContinueRequest() {
  const bool requested = state_->continue_requested;
  state_->continue_requested = false;
  return requested;
}

int RequestParser::refusal_status() const { return state_->refusal; }
const std::string& RequestParser::method() const { return state_->collected.request.method; }
const std::string& RequestParser::target() const { return state_->target; }
const std::string& RequestParser::forwarded_for() const { return state_->collected.forwarded_for; }
const std::string& RequestParser::real_ip() const { return state_->collected.real_ip; }

ParsedRequest RequestParser::TakeRequest() {
  ParsedRequest out = std::move(state_->collected.request);
  out.target = std::move(state_->target);
  state_->Reset();
  return out;
}

RequestParser::Progress RequestParser::Feed(std::string_view in, size_t* used, bool peer_closed) {
  *used = 0;
  State& s = *state_;
  if (s.phase == State::Phase::kDone) {
    return s.refusal != 0 ? Progress::kRefused : Progress::kComplete;
  }
  while (true) {
    const State::Phase phase = s.phase;
    const size_t before = *used;
    size_t step = 0;
    const std::string_view rest = in.substr(*used);
    Progress p = Progress::kNeedMore;
    switch (phase) {
      case State::Phase::kBefore:
        p = s.Before(rest, &step);
        break;
      case State::Phase::kHead:
        p = s.Head(rest, &step);
        break;
      case State::Phase::kFixedBody:
        p = s.FixedBody(rest, &step);
        break;
      case State::Phase::kChunkLine:
        p = s.ChunkLine(rest, &step);
        break;
      case State::Phase::kChunkData:
        p = s.ChunkData(rest, &step);
        break;
      case State::Phase::kTrailer:
        p = s.Trailer(rest, &step);
        break;
      case State::Phase::kDone:
        break;
    }
    *used += step;
    if (p != Progress::kNeedMore) return p;
    // A step that neither used a byte nor moved on waits for more.
    if (s.phase == phase && *used == before) break;
  }
  if (peer_closed) return s.Refuse(400);
  return Progress::kNeedMore;
}

RequestParser::Progress RequestParser::State::Before(std::string_view in, size_t* used) {
  size_t at = 0;
  while (at < in.size()) {
    if (in[at] == '\n') {
      ++at;
    } else if (in[at] == '\r' && at + 1 < in.size() && in[at + 1] == '\n') {
      at += 2;
    } else {
      break;
    }
  }
  *used = at;
  // A CR that may still become an empty line waits for its next byte.
  if (at == in.size() || (in[at] == '\r' && at + 1 == in.size())) return Progress::kNeedMore;
  started = true;
  phase = Phase::kHead;
  scanned = line_start = lines = 0;
  return Progress::kNeedMore;
}

// What a refusal's access line shows of the request, taken from each line
// of the head as it completes: a refusal for a later limit still names the
// method, the target and the forwarding fields that arrived before it. The
// whole head, once parsed, gives them anew.
void RequestParser::State::NoteRequestLine(std::string_view line) {
  std::string_view method;
  std::string_view raw;
  if (!SplitRequestLine(line, &method, &raw)) return;
  collected.request.method = std::string(method);
  collected.raw_target = std::string(raw);
  target = collected.raw_target;
}

void RequestParser::State::NoteFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  std::string* into = nullptr;
  if (base::EqualFoldASCII(name, "X-Forwarded-For")) {
    into = &collected.forwarded_for;
  } else if (base::EqualFoldASCII(name, "X-Real-IP")) {
    into = &collected.real_ip;
  }
  // The first of each counts.
  if (into != nullptr && into->empty()) {
    *into = std::string(base::TrimSpaceAndTab(line.substr(colon + 1)));
  }
}

// The head is read to its blank line within the limits below; lines may end
// in CRLF or in a bare LF. Only the limits are checked while it arrives
// (the request line's before the head's), so that each limit gives its
// status at the same byte however the bytes are split; what the head says
// is looked at once it is whole.
RequestParser::Progress RequestParser::State::Head(std::string_view in, size_t* used) {
  while (true) {
    const size_t nl = FindLineFeed(in, scanned);
    if (nl == std::string_view::npos) break;
    size_t length = nl - line_start;
    if (length > 0 && in[nl - 1] == '\r') {
      --length;
    } else {
      bare_line_feed = true;
    }
    scanned = nl + 1;
    const std::string_view line = in.substr(line_start, length);
    if (lines == 0) {
      NoteRequestLine(line);
      if (length > limits.max_request_line_bytes) return Refuse(414);
      if (scanned > limits.max_head_bytes) return Refuse(431);
    } else {
      if (length > limits.max_header_line_bytes) return Refuse(431);
      if (scanned > limits.max_head_bytes) return Refuse(431);
      if (length == 0) {
        *used = scanned;
        return StartBody(in.substr(0, scanned), in.substr(scanned));
      }
      // What the framing and the access line need of a field line is taken
      // as it completes.
      if (line[0] == ' ' || line[0] == '\t') folded = true;
      framing.Note(line);
      NoteFieldLine(line);
    }
    ++lines;
    line_start = scanned;
  }
  scanned = in.size();
  // The line still arriving (a CR at its end may yet be its line end).
  const size_t pending = in.size() - line_start;
  if (lines == 0) {
    if (pending > limits.max_request_line_bytes + 1) return Refuse(414);
  } else {
    if (pending > limits.max_header_line_bytes + 1) return Refuse(431);
    if (in.size() > limits.max_head_bytes) return Refuse(431);
  }
  return Progress::kNeedMore;
}

// The whole head: folded lines are refused, the head goes to Beast with its
// lines ended by CRLF, and what Beast does not check is checked here: the
// method, the target, Host, and the framing (decided from the fields as
// they came, and required to agree with Beast's).
RequestParser::Progress RequestParser::State::StartBody(std::string_view head,
                                                        std::string_view after) {
  if (folded) return Refuse(400);
  // Beast reads lines ended by CRLF: a head with a line ended by a bare LF
  // goes to it as a copy with CRLF in its place, any other as it came.
  std::string normalized;
  std::string_view lines_for_beast = head;
  if (bare_line_feed) {
    normalized.reserve(head.size() + head.size() / 8 + 8);
    for (size_t start = 0; start < head.size();) {
      const size_t nl = head.find('\n', start);
      std::string_view text = head.substr(start, nl - start);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      normalized.append(text);
      normalized.append("\r\n");
      start = nl + 1;
    }
    lines_for_beast = normalized;
  }

  // Beast's parse of the head is what counts once it is whole: the
  // forwarding fields are taken again from the fields it accepts.
  collected.forwarded_for.clear();
  collected.real_ip.clear();
  beast.emplace(&collected, limits.max_body_bytes);
  error_code ec;
  const size_t parsed =
      beast->put(boost::asio::buffer(lines_for_beast.data(), lines_for_beast.size()), ec);
  // Beast stops at the first framing field it cannot use (two lengths that
  // differ, a length past 64 bits or the limit, Transfer-Encoding beside
  // Content-Length or twice); the framing decided here gives the status.
  const bool framing_error = ec == http::error::bad_content_length ||
                             ec == http::error::bad_transfer_encoding ||
                             ec == http::error::body_limit;
  target = OriginForm(collected.raw_target);
  if (ec && !framing_error) return Refuse(400);
  const bool http10 = collected.request.version_minor == 0;
  const RequestFraming f = framing.Decide(http10, limits.max_body_bytes);
  if (framing_error) return Refuse(f.refusal != 0 ? f.refusal : 400);
  if (parsed != lines_for_beast.size() || !beast->is_header_done()) return Refuse(400);

  if (!KnownMethod(collected.request.method) || target.empty()) return Refuse(400);
  if (collected.hosts > 1 || (!http10 && collected.hosts == 0)) return Refuse(400);
  if (f.refusal != 0) return Refuse(f.refusal);
  // Beast must have framed the body the same way.
  const bool chunked = f.body == RequestFraming::Body::kChunked;
  const uint64_t length = f.body == RequestFraming::Body::kLength ? f.length : 0;
  if (beast->chunked() != chunked || beast->content_length().value_or(0) != length) {
    return Refuse(400);
  }
  collected.request.keep_alive = f.keep_alive;
  if (beast->is_done()) return Finish();
  // The interim reply only makes sense while the body has still to come.
  continue_requested = collected.expects_continue && !http10 && after.empty();
  scanned = 0;
  if (chunked) {
    phase = Phase::kChunkLine;
    expect_crlf = false;
  } else {
    phase = Phase::kFixedBody;
    remaining = length;
  }
  return Progress::kNeedMore;
}

RequestParser::Progress RequestParser::State::Refuse(int status) {
  refusal = status;
  continue_requested = false;
  phase = Phase::kDone;
  return Progress::kRefused;
}

RequestParser::Progress RequestParser::State::Finish() {
  continue_requested = false;
  phase = Phase::kDone;
  return Progress::kComplete;
}

void RequestParser::State::Reset() {
  phase = Phase::kBefore;
  started = false;
  continue_requested = false;
  refusal = 0;
  target.clear();
  beast.reset();
  collected = Collected();
  scanned = line_start = lines = last_chunk_at = trailer_at = 0;
  remaining = 0;
  expect_crlf = crlf_half = false;
  held.clear();
  framing = FramingFields();
  folded = bare_line_feed = false;
}

}  // namespace web::internal
