#include "web/internal/request_parser.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "web/internal/body_decoder.h"
#include "web/internal/framing.h"
#include "web/internal/head_grammar.h"
#include "web/internal/kept_bodies.h"

namespace web::internal {
namespace {

// Whether a target has a form RFC 9112 3.2 allows for the method: the
// origin form ("/path?query") and the absolute form for any method, the
// asterisk form for OPTIONS alone; CONNECT's authority form ("host:port")
// is passed on, since the layer refuses CONNECT itself.
bool TargetFitsMethod(std::string_view target, std::string_view method) {
  if (!target.empty() && target[0] == '/') return true;
  if (base::HasPrefixFoldASCII(target, "http://") || base::HasPrefixFoldASCII(target, "https://")) {
    return true;
  }
  if (target == "*") return method == "OPTIONS";
  return method == "CONNECT";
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

// What the head parser collects of one request while its lines arrive.
struct Collected {
  ParsedRequest request;
  std::string raw_target;
  int version_major = 1;
  size_t hosts = 0;
  bool host_invalid = false;  // a Host value that is not uri-host [ ":" port ]
  bool expects_continue = false;
  std::string forwarded_for;
  std::string real_ip;
};

// The state of a RequestParser while a request arrives: its head as the
// lines complete, then its body (BodyDecoder).
struct RequestParser::State {
  enum class Phase {
    kBefore,  // empty lines before a request line
    kHead,    // the head, until its blank line
    kBody,    // the body, by body_decoder
    kDone,    // complete or refused
  };

  explicit State(const FramingLimits& l) : limits(l), body_decoder(l) {}

  // Steps of Feed: each takes the bytes not yet used (`in`), sets *used to
  // what it used of them, and answers kNeedMore to go on with the next
  // phase, or its outcome.
  Progress Before(std::string_view in, size_t* used);
  Progress Head(std::string_view in, size_t* used);
  Progress StartBody(std::string_view after);
  // The body, by the body decoder.
  Progress Body(std::string_view in, size_t* used);
  void NoteRequestLine(std::string_view line);
  void NoteFieldLine(std::string_view line);
  void NoteForwarding(std::string_view line);
  // A field line whose grammar is good: its framing as a strict reader
  // takes it field by field (NoteFraming) and what the request keeps of it.
  void TakeField(std::string_view name, std::string_view value);
  void NoteFraming(std::string_view name, std::string_view value);
  Progress Refuse(int status);
  Progress Finish();
  void Reset();

  const FramingLimits limits;
  Phase phase = Phase::kBefore;
  bool started = false;
  bool continue_requested = false;
  int refusal = 0;
  std::string target;  // the origin form, once known
  Collected collected;

  BodyDecoder body_decoder;

  // The head begins at the first byte not yet used; these say how far it
  // has been scanned, so that no byte is scanned twice.
  size_t scanned = 0;
  size_t line_start = 0;  // where the line being scanned begins
  size_t lines = 0;       // complete lines of the head so far
  // Of the head's lines as they completed: the framing fields, whether a
  // line was folded (refused once the head is whole), whether one ended in
  // a bare LF.
  FramingFields framing;
  bool folded = false;
  // The first fault of the head's lines in their order: a line against the
  // grammar (400), or a framing field a strict reader stops at (the
  // framing's own status, 400 when it has none); the lines after it are
  // not taken.
  bool malformed = false;
  bool framing_stop = false;
  // The framing as a strict reader sees it field by field: a length given
  // (and its value), a coding list that ends in chunked.
  bool length_seen = false;
  uint64_t length_value = 0;
  bool chunked_seen = false;
  // The forwarding fields (the first of each) of the lines the grammar took.
  std::string forwarded_for;
  std::string real_ip;
};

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
  out.body = state_->body_decoder.TakeBody();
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
      case State::Phase::kBody:
        p = s.Body(rest, &step);
        break;
      case State::Phase::kDone:
        break;
    }
    *used += step;
    if (p != Progress::kNeedMore) return p;
    // A step that neither used a byte nor moved on waits for more; the body
    // decoder has gone as far as it could.
    if ((s.phase == phase && *used == before) || phase == State::Phase::kBody) break;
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

// Each line of the head is taken as it completes: what a refusal's access
// line shows (the method and target as received, the forwarding fields),
// whether it keeps to the grammar, and what the request, the framing and
// the connection need of it. Only the limits refuse at once (Head); the
// rest is decided once the head is whole (StartBody).
void RequestParser::State::NoteRequestLine(std::string_view line) {
  std::string_view method;
  std::string_view raw;
  if (SplitRequestLine(line, &method, &raw)) {
    collected.request.method = std::string(method);
    collected.raw_target = std::string(raw);
    target = collected.raw_target;
  }
  RequestLine parsed;
  if (!ParseRequestLine(line, &parsed)) {
    malformed = true;
    return;
  }
  collected.version_major = parsed.version_major;
  if (parsed.version_major == 0) {
    malformed = true;
    return;
  }
  // A later minor version of HTTP/1 is served as the highest one known.
  collected.request.version_minor = std::min(parsed.version_minor, 1);
}

void RequestParser::State::NoteFieldLine(std::string_view line) {
  NoteForwarding(line);
  if (line[0] == ' ' || line[0] == '\t') {
    folded = true;
    return;
  }
  framing.Note(line);
  if (malformed || framing_stop) return;
  std::string_view name;
  std::string_view value;
  if (!ParseFieldLine(line, &name, &value)) {
    malformed = true;
    return;
  }
  NoteFraming(name, value);
  if (framing_stop) return;
  if ((base::EqualFoldASCII(name, "Connection") ||
       base::EqualFoldASCII(name, "Proxy-Connection")) &&
      !IsTokenList(value)) {
    malformed = true;
    return;
  }
  TakeField(name, value);
}

// The forwarding fields a refusal for a limit shows: from any line that
// has a colon, before the grammar is known.
void RequestParser::State::NoteForwarding(std::string_view line) {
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

// A length list whose elements are all decimal numbers within 64 bits and
// equal to any length before; a coding list after a chunked one, or beside
// a length: where a strict reader stops.
void RequestParser::State::NoteFraming(std::string_view name, std::string_view value) {
  if (base::EqualFoldASCII(name, "Content-Length")) {
    if (chunked_seen) {
      framing_stop = true;
      return;
    }
    ForEachListElement(value, [this](std::string_view e) {
      uint64_t v = 0;
      bool fits = !e.empty();
      for (char c : e) {
        if (c < '0' || c > '9' || v > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) {
          fits = false;
          break;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!fits || (length_seen && v != length_value)) framing_stop = true;
      if (framing_stop) return;
      length_seen = true;
      length_value = v;
    });
  } else if (base::EqualFoldASCII(name, "Transfer-Encoding")) {
    if (chunked_seen || length_seen) {
      framing_stop = true;
      return;
    }
    // The codings up to the first element that is not a token alone; the
    // last of them counts.
    std::string_view last;
    bool need_comma = false;
    for (size_t at = 0;;) {
      while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
      if (at == value.size()) break;
      if (IsTokenChar(value[at])) {
        if (need_comma) break;
        const size_t start = at;
        while (at < value.size() && IsTokenChar(value[at])) ++at;
        last = value.substr(start, at - start);
        need_comma = true;
      } else if (value[at] == ',') {
        need_comma = false;
        ++at;
      } else {
        break;
      }
    }
    chunked_seen = base::EqualFoldASCII(last, "chunked");
  }
}

void RequestParser::State::TakeField(std::string_view name, std::string_view value) {
  if (base::EqualFoldASCII(name, "Host")) {
    ++collected.hosts;
    if (!IsHostValue(value)) collected.host_invalid = true;
  }
  if (base::EqualFoldASCII(name, "Expect") && base::EqualFoldASCII(value, "100-continue")) {
    collected.expects_continue = true;
  }
  std::string* into = nullptr;
  if (base::EqualFoldASCII(name, "X-Forwarded-For")) {
    into = &forwarded_for;
  } else if (base::EqualFoldASCII(name, "X-Real-IP")) {
    into = &real_ip;
  }
  if (into != nullptr && into->empty()) *into = std::string(value);
  collected.request.fields.emplace_back(std::string(name), std::string(value));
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
    if (length > 0 && in[nl - 1] == '\r') --length;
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
        return StartBody(in.substr(scanned));
      }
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

// The whole head: its faults in their order of precedence (folded lines,
// the grammar, a version past HTTP/1, a framing field a strict reader stops
// at, the target's form, Host, the framing), then the body it announces.
RequestParser::Progress RequestParser::State::StartBody(std::string_view after) {
  if (folded) return Refuse(400);
  // Once the head is whole, the forwarding fields are those of the lines
  // taken by the grammar.
  collected.forwarded_for = std::move(forwarded_for);
  collected.real_ip = std::move(real_ip);
  target = OriginForm(collected.raw_target);
  if (malformed) return Refuse(400);
  if (collected.version_major > 1) return Refuse(505);
  const bool http10 = collected.request.version_minor == 0;
  const RequestFraming f = framing.Decide(http10, limits.max_body_bytes);
  if (length_seen && length_value > limits.max_body_bytes) framing_stop = true;
  if (framing_stop) return Refuse(f.refusal != 0 ? f.refusal : 400);
  if (!TargetFitsMethod(collected.raw_target, collected.request.method) || target.empty()) {
    return Refuse(400);
  }
  if (collected.hosts > 1 || (!http10 && collected.hosts == 0) || collected.host_invalid) {
    return Refuse(400);
  }
  if (f.refusal != 0) return Refuse(f.refusal);
  // The framing as decided and as read field by field must agree.
  const bool chunked = f.body == RequestFraming::Body::kChunked;
  const uint64_t length = f.body == RequestFraming::Body::kLength ? f.length : 0;
  if (chunked_seen != chunked || (length_seen ? length_value : 0) != length) return Refuse(400);
  collected.request.keep_alive = f.keep_alive;
  if (!chunked && length == 0) return Finish();
  // The interim reply only makes sense while the body has still to come.
  continue_requested = collected.expects_continue && !http10 && after.empty();
  phase = Phase::kBody;
  if (chunked) {
    body_decoder.StartChunked();
  } else {
    body_decoder.StartFixed(length);
  }
  return Progress::kNeedMore;
}

RequestParser::Progress RequestParser::State::Body(std::string_view in, size_t* used) {
  switch (body_decoder.Decode(in, used)) {
    case BodyDecoder::Outcome::kNeedMore:
      return Progress::kNeedMore;
    case BodyDecoder::Outcome::kComplete:
      return Finish();
    case BodyDecoder::Outcome::kRefused:
      break;
  }
  return Refuse(body_decoder.refusal());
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
  collected = Collected();
  body_decoder.Reset();
  scanned = line_start = lines = 0;
  framing = FramingFields();
  folded = malformed = framing_stop = length_seen = chunked_seen = false;
  length_value = 0;
  forwarded_for.clear();
  real_ip.clear();
}

}  // namespace web::internal
