#include "web/request_parser.h"

#include <array>
#include <bit>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "web/framing.h"
#include "web/kept_bodies.h"

namespace web::internal {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// A chunk-size line (size and extensions, without its CRLF) longer than
// this is refused 400: nothing legitimate comes near it, and it bounds what
// a connection holds while the line is still arriving.
constexpr size_t kMaxChunkLineBytes = 4096;
// A chunk size written in more digits (leading zeros) is refused 400.
constexpr size_t kMaxChunkSizeDigits = 20;
// The data of small chunks is gathered in a buffer of this size on the
// stack before it goes to the body.
constexpr size_t kStagedBytes = 4096;

// The value of each byte as a hex digit, kNotHex for a byte that is not one.
constexpr uint8_t kNotHex = 0xff;
constexpr auto kHexValue = [] {
  std::array<uint8_t, 256> table{};
  for (size_t c = 0; c < table.size(); ++c) {
    table[c] = kNotHex;
    if (c >= '0' && c <= '9') table[c] = static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') table[c] = static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') table[c] = static_cast<uint8_t>(c - 'A' + 10);
  }
  return table;
}();

// Whether the two bytes at `p` are CRLF, looked at in one load.
bool IsCrlf(const char* p) {
  static constexpr char kCrlf[2] = {'\r', '\n'};
  return std::memcmp(p, kCrlf, 2) == 0;
}

// The longest line PlainChunkLine reads: CRLF, 16 digits, CRLF.
constexpr size_t kLongestPlainLine = 20;

// Runs of one-byte chunks ("CRLF 1 CRLF <byte>", six bytes each) are read
// kOneByteGroup chunks at a time, each group compared under a mask that
// leaves out its data bytes, as kOneByteWords eight-byte words.
constexpr size_t kOneByteGroup = 8;
constexpr size_t kOneByteGroupBytes = kOneByteGroup * 6;
constexpr size_t kOneByteWords = kOneByteGroupBytes / 8;
static_assert(kOneByteGroupBytes % 8 == 0, "a group is a whole number of words");

// A group's bytes as sent, its data bytes 0, and 0xff at each byte that is
// not data.
struct OneByteGroupBytes {
  std::array<uint8_t, kOneByteGroupBytes> line;
  std::array<uint8_t, kOneByteGroupBytes> mask;
};
constexpr OneByteGroupBytes kOneByteGroupBytesShape = [] {
  constexpr std::string_view kChunkLine = "\r\n1\r\n";
  OneByteGroupBytes shape{};
  for (size_t i = 0; i < kOneByteGroupBytes; ++i) {
    const bool data = i % 6 == kChunkLine.size();
    shape.line[i] = data ? 0 : static_cast<uint8_t>(kChunkLine[i % 6]);
    shape.mask[i] = data ? 0 : 0xff;
  }
  return shape;
}();

// The same as words, as loaded from memory.
struct OneByteGroupShape {
  std::array<uint64_t, kOneByteWords> line;
  std::array<uint64_t, kOneByteWords> mask;
};
constexpr OneByteGroupShape kOneByteGroupShape = [] {
  const auto word = [](const std::array<uint8_t, kOneByteGroupBytes>& bytes, size_t w) {
    std::array<uint8_t, 8> eight{};
    for (size_t i = 0; i < 8; ++i) eight[i] = bytes[8 * w + i];
    return std::bit_cast<uint64_t>(eight);
  };
  OneByteGroupShape shape{};
  for (size_t w = 0; w < kOneByteWords; ++w) {
    shape.line[w] = word(kOneByteGroupBytesShape.line, w);
    shape.mask[w] = word(kOneByteGroupBytesShape.mask, w);
  }
  return shape;
}();

// The line of a tiny chunk ("CRLF <digit> CRLF") as the eight bytes read
// from where it begins, the digit and the three bytes after the line left
// out by the mask; a tiny chunk has at most 15 bytes of data, and
// TinyChunks reads at most kTinyReadBytes from where a chunk or a group of
// one-byte chunks begins.
constexpr uint64_t kTinyLineMask =
    std::bit_cast<uint64_t>(std::array<uint8_t, 8>{0xff, 0xff, 0, 0xff, 0xff, 0, 0, 0});
constexpr uint64_t kTinyLine =
    std::bit_cast<uint64_t>(std::array<uint8_t, 8>{'\r', '\n', 0, '\r', '\n', 0, 0, 0});
constexpr ptrdiff_t kTinyMaxData = 15;
constexpr size_t kTinySlack = 16;
constexpr size_t kTinyReadBytes = std::max(5 + kTinySlack, kOneByteGroupBytes);

// The line of a plain chunk at `p` ([CRLF] when `crlf_first`, then up to 16
// hex digits, the first not a zero, then CRLF): sets *size and answers
// where the chunk's data begins, or nullptr when the line there is not of
// that form or not whole. kNearEnd: whether each read is to be checked
// against `end`; the caller leaves them unchecked only when at least
// kLongestPlainLine bytes are there, as they nearly always are.
template <bool kNearEnd>
const char* PlainChunkLine(const char* p, const char* end, bool crlf_first, uint64_t* size) {
  if (crlf_first) {
    if ((kNearEnd && end - p < 2) || !IsCrlf(p)) return nullptr;
    p += 2;
  }
  if (kNearEnd && p == end) return nullptr;
  uint64_t value = kHexValue[static_cast<unsigned char>(*p)];
  if (value == 0 || value == kNotHex) return nullptr;
  ++p;
  // 15 more digits at most: a 17th is left to the general checks.
  const char* const digits_end = kNearEnd ? p + std::min<ptrdiff_t>(end - p, 15) : p + 15;
  for (; p < digits_end; ++p) {
    const uint8_t digit = kHexValue[static_cast<unsigned char>(*p)];
    if (digit == kNotHex) break;
    value = value * 16 + digit;
  }
  if ((kNearEnd && end - p < 2) || !IsCrlf(p)) return nullptr;
  *size = value;
  return p + 2;
}

// Whether the kOneByteGroupBytes at `p` are a group of one-byte chunks,
// each word compared as one; written out word by word, so that the loads and
// compares of a group go side by side.
template <size_t... kWord>
bool IsOneByteGroup(const char* p, std::index_sequence<kWord...>) {
  const auto differs = [p](size_t w) {
    uint64_t word;
    std::memcpy(&word, p + 8 * w, sizeof word);
    return (word ^ kOneByteGroupShape.line[w]) & kOneByteGroupShape.mask[w];
  };
  return (differs(kWord) | ...) == 0;
}

// The data bytes of the group at `p`, one after the other.
template <size_t... kChunk>
void CopyOneByteGroup(const char* p, char* out, std::index_sequence<kChunk...>) {
  ((out[kChunk] = p[6 * kChunk + 5]), ...);
}

// The groups of one-byte chunks at `p` (at the CRLF before a line) while
// each begins at or before `limit`: their data goes to *out, which moves
// past it, and the answer is where the groups stop. Nothing in a group
// depends on the one before, so groups go as fast as they can be loaded,
// rather than at the pace of one chunk's size deciding where the next
// begins. Compared in words (one load, xor and mask per eight bytes): linear
// in the bytes and the same on every machine.
const char* OneByteGroups(const char* p, const char* limit, char** out) {
  char* o = *out;
  while (p <= limit && IsOneByteGroup(p, std::make_index_sequence<kOneByteWords>())) {
    CopyOneByteGroup(p, o, std::make_index_sequence<kOneByteGroup>());
    o += kOneByteGroup;
    p += kOneByteGroupBytes;
  }
  *out = o;
  return p;
}

// The chunks of a run of "CRLF <one hex digit but 0> CRLF <data>" at `p`,
// as many as are whole before `end` and fit in `room` bytes: their data goes
// to `out` (*gathered bytes; up to kTinySlack bytes past them may be written
// too) and the answer is where the run stops, at the CRLF that ends the last
// chunk's data. Any other chunk, the last one included, stops the run.
//
// This is the shape of a body sent as tiny chunks, where the cost per chunk
// is the whole cost, so each chunk is one masked compare of its line's five
// bytes, one table read for its size and one copy of 16 bytes whatever its
// size; past a one-byte chunk, the ones that follow it go by groups (see
// OneByteGroups). No bound is checked per chunk beyond one compare against
// `limit`: a chunk takes at most 20 bytes, a group 48, and each gives fewer
// bytes than it takes, so one that begins at or before `limit` can be read
// whole (and 16 bytes of data copied) before `end`, and its data fits in
// `room` with the slack. Kept out of line: once per run it costs nothing,
// and inlined it leaves the loop of PlainChunks for other chunks with fewer
// registers.
[[gnu::noinline]] const char* TinyChunks(const char* p, const char* end, size_t room, char* out,
                                         size_t* gathered) {
  *gathered = 0;
  const ptrdiff_t reach = std::min(end - p - static_cast<ptrdiff_t>(kTinyReadBytes),
                                   static_cast<ptrdiff_t>(room) - kTinyMaxData);
  if (reach < 0) return p;
  const char* const limit = p + reach;
  char* o = out;
  while (p <= limit) {
    uint64_t line;
    std::memcpy(&line, p, sizeof line);
    if ((line & kTinyLineMask) != kTinyLine) break;
    const auto digit = static_cast<unsigned char>(p[2]);
    // 1 to 15: not the last chunk, and a hex digit.
    if (static_cast<uint8_t>(kHexValue[digit] - 1) >= kTinyMaxData) break;
    // The same value worked out from the digit itself ('1'-'9' are 0x31-0x39,
    // 'A'-'F' and 'a'-'f' 0x41-0x46 and 0x61-0x66): where the next chunk
    // begins then waits for one load per chunk, not for a table read too.
    const size_t size = (digit & 0xfu) + 9u * (digit >> 6);
    std::memcpy(o, p + 5, kTinySlack);
    o += size;
    p += 5 + size;
    if (size == 1) p = OneByteGroups(p, limit, &o);
  }
  *gathered = static_cast<size_t>(o - out);
  return p;
}

// The methods the router serves; any other is refused.
bool KnownMethod(std::string_view m) {
  for (std::string_view known :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"}) {
    if (m == known) return true;
  }
  return false;
}

// A control byte other than a tab, or DEL.
bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// Where the next LF is in `in` from `from` on, or npos. Chunk-size lines are
// a few bytes long: the first bytes are looked at one by one, the rest by
// memchr.
size_t FindLineFeed(std::string_view in, size_t from) {
  const size_t near = std::min(in.size(), from + 16);
  for (size_t i = from; i < near; ++i) {
    if (in[i] == '\n') return i;
  }
  if (near >= in.size()) return std::string_view::npos;
  const void* found = std::memchr(in.data() + near, '\n', in.size() - near);
  return found == nullptr ? std::string_view::npos
                          : static_cast<size_t>(static_cast<const char*>(found) - in.data());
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

// What Beast reports of one request while it parses it.
struct Collected {
  ParsedRequest request;
  std::string raw_target;
  size_t hosts = 0;
  bool expects_continue = false;
  std::string forwarded_for;
  std::string real_ip;
};

// Beast's request parser, collecting into `Collected`. It is given the head
// whole (lines ended by CRLF), then the body of a Content-Length as it
// arrives, or the last chunk of a chunked body with its trailer section
// whole (the data chunks are decoded by RequestParser); the checks around
// it in RequestParser make sure of that.
class BeastRequest final : public http::basic_parser<true> {
 public:
  BeastRequest(Collected* out, uint64_t max_body) : out_(out) {
    // Beast's default header limit is 8 KiB; the head given here has already
    // been held to our own limits, so Beast's is lifted.
    header_limit(std::numeric_limits<std::uint32_t>::max());
    // Beast's default body limit for requests is 1 MiB. With ours in its
    // place Beast refuses (error::body_limit) a Content-Length past it at the
    // head, before any of the body.
    body_limit(max_body);
    // Beast's default is not eager: put() would stop after the head instead
    // of going on with the body bytes it was given.
    eager(true);
  }

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    out_->request.method = std::string(method);
    out_->raw_target = std::string(target);
    out_->request.version_minor = version % 10;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field f, string_view name, string_view value, error_code&) override {
    if (head_done_) return;  // trailer fields are parsed and dropped
    if (f == http::field::host) ++out_->hosts;
    const std::string_view v(value.data(), value.size());
    if (f == http::field::expect && base::EqualFoldASCII(v, "100-continue")) {
      out_->expects_continue = true;
    }
    const std::string_view n(name.data(), name.size());
    if (base::EqualFoldASCII(n, "X-Forwarded-For") && out_->forwarded_for.empty()) {
      out_->forwarded_for = std::string(v);
    }
    if (base::EqualFoldASCII(n, "X-Real-IP") && out_->real_ip.empty()) {
      out_->real_ip = std::string(v);
    }
    out_->request.fields.emplace_back(std::string(name), std::string(v));
  }
  void on_header_impl(error_code&) override { head_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Within the body limit: Beast has checked it against the limit.
    if (length) {
      const auto bytes = static_cast<size_t>(*length);
      std::string& body = out_->request.body;
      if (bytes <= kLargeBody || !LendKeptBody(&body, bytes)) body.reserve(bytes);
    }
  }
  size_t on_body_impl(string_view body, error_code&) override {
    out_->request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    out_->request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Collected* out_;
  bool head_done_ = false;
};

}  // namespace

struct RequestParser::State {
  enum class Phase {
    kBefore,     // empty lines before a request line
    kHead,       // the head, until its blank line
    kFixedBody,  // a body of a Content-Length
    kChunkLine,  // a chunk-size line (after the CRLF that ends chunk data)
    kChunkData,
    kTrailer,  // the last chunk's line is at hand; its trailer section follows
    kDone,     // complete or refused
  };

  explicit State(const FramingLimits& l) : limits(l) {}
  // The body of a request refused or cut short.
  ~State() { ReuseBody(std::move(collected.request.body)); }

  // Steps of Feed: each takes the bytes not yet used (`in`), sets *used to
  // what it used of them, and answers kNeedMore to go on with the next
  // phase, or its outcome.
  Progress Before(std::string_view in, size_t* used);
  Progress Head(std::string_view in, size_t* used);
  Progress StartBody(std::string_view head, std::string_view after);
  Progress FixedBody(std::string_view in, size_t* used);
  Progress ChunkLine(std::string_view in, size_t* used);
  Progress OneChunk(std::string_view in, size_t* used);
  size_t HoldTail(std::string_view tail);
  Progress HeldLine(std::string_view in, size_t* used);
  size_t PlainChunks(std::string_view in);
  Progress ChunkLineWithin(std::string_view in, size_t lead, size_t* unit, uint64_t* size);
  void AppendToBody(const char* data, size_t n);
  void ReserveBody(uint64_t more);
  Progress ChunkData(std::string_view in, size_t* used);
  Progress Trailer(std::string_view in, size_t* used);
  void NoteRequestLine(std::string_view line);
  void NoteFieldLine(std::string_view line);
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
  std::optional<BeastRequest> beast;

  // The unit being scanned (a head, a chunk-size line, a trailer section)
  // begins at the first byte not yet used; these say how far it has been
  // scanned, so that no byte is scanned twice.
  size_t scanned = 0;
  size_t line_start = 0;     // where the line being scanned begins
  size_t lines = 0;          // complete lines of the head so far
  size_t last_chunk_at = 0;  // where the last chunk's line begins (after the CRLF before it)
  size_t trailer_at = 0;     // where the trailer section begins (after that line)
  uint64_t remaining = 0;    // bytes left of the fixed body or of the chunk
  bool expect_crlf = false;  // chunk data ended: its CRLF comes before the next size line
  bool crlf_half = false;    // of that CRLF, the CR has been taken
  std::string held;          // the start of a chunk-size line (see HoldTail)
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
        return StartBody(in.substr(0, scanned), in.substr(scanned));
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

// The whole head: folded lines are refused, the head goes to Beast with its
// lines ended by CRLF, and what Beast does not check is checked here: the
// method, the target, Host, and the framing (decided from the fields as
// they came, and required to agree with Beast's).
RequestParser::Progress RequestParser::State::StartBody(std::string_view head,
                                                        std::string_view after) {
  std::string normalized;
  normalized.reserve(head.size() + head.size() / 8 + 8);
  FramingFields framing;
  size_t start = 0;
  for (size_t line = 0; start < head.size(); ++line) {
    const size_t nl = head.find('\n', start);
    std::string_view text = head.substr(start, nl - start);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (line > 0 && !text.empty() && (text[0] == ' ' || text[0] == '\t')) return Refuse(400);
    if (line > 0) framing.Note(text);
    normalized.append(text);
    normalized.append("\r\n");
    start = nl + 1;
  }

  // Beast's parse of the head is what counts once it is whole: the
  // forwarding fields are taken again from the fields it accepts.
  collected.forwarded_for.clear();
  collected.real_ip.clear();
  beast.emplace(&collected, limits.max_body_bytes);
  error_code ec;
  const size_t parsed = beast->put(boost::asio::buffer(normalized.data(), normalized.size()), ec);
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
  if (parsed != normalized.size() || !beast->is_header_done()) return Refuse(400);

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

RequestParser::Progress RequestParser::State::FixedBody(std::string_view in, size_t* used) {
  const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, in.size()));
  if (take == 0) return Progress::kNeedMore;
  error_code ec;
  *used = beast->put(boost::asio::buffer(in.data(), take), ec);
  remaining -= *used;
  if (ec || *used != take) return Refuse(400);
  return beast->is_done() ? Finish() : Progress::kNeedMore;
}

// The chunks of a chunked body are decoded here; Beast, given the head
// before, gets the last chunk with its trailer section whole and parses
// them (extensions, trailer fields) to its end. Beast could decode every
// chunk, but its cost per call makes a body of one-byte chunks many times
// as costly as the same body in one chunk; what it would check of a data
// chunk is checked here, its extensions by Beast's own chunk_extensions.
//
// A chunk-size line ends in CRLF (Beast reads past a bare LF), holds no
// control byte (Beast takes them inside a quoted extension value), has a
// bounded length, a size of hex digits followed by its extensions or the
// line end (no blank: Beast takes blanks before a ";", readers in front may
// not), and the CRLF after chunk data comes before it.
RequestParser::Progress RequestParser::State::ChunkLine(std::string_view in, size_t* used) {
  if (in.empty()) return Progress::kNeedMore;
  if (crlf_half) {
    if (in[0] != '\n') return Refuse(400);
    crlf_half = false;
    *used = 1;
    scanned = 0;
  } else if (!held.empty()) {
    const Progress p = HeldLine(in, used);
    if (p != Progress::kNeedMore || phase != Phase::kChunkLine || !held.empty()) return p;
  }
  // One chunk after the other while they are at hand.
  while (true) {
    const size_t plain = PlainChunks(in.substr(*used));
    if (plain > 0) {
      *used += plain;
      scanned = 0;
    }
    size_t take = 0;
    const Progress p = OneChunk(in.substr(*used), &take);
    *used += take;
    if (p != Progress::kNeedMore || phase != Phase::kChunkLine) return p;
    if (take == 0) {
      *used += HoldTail(in.substr(*used));
      return p;
    }
  }
}

// The line still arriving at the end of what was received (`tail`, its
// first bytes checked by OneChunk) is taken when it can only be a data
// chunk's: the CRLF before it, or its first part, is noted, and a size
// begun (a hex digit but 0, then up to 15 more, perhaps a CR) is held,
// so that the caller keeps nothing. A body of tiny chunks nearly always
// ends a receive inside a line, and bytes kept would have the next receive
// gathered behind them instead of read where it lands. Returns the bytes
// taken.
size_t RequestParser::State::HoldTail(std::string_view tail) {
  size_t at = 0;
  if (expect_crlf) {
    if (tail.size() == 1) {
      crlf_half = true;
      expect_crlf = false;
      return 1;
    }
    if (tail.size() < 2) return 0;
    at = 2;
  }
  std::string_view digits = tail.substr(at);
  if (!digits.empty() && digits.back() == '\r') digits.remove_suffix(1);
  bool held_size = !digits.empty() && digits.size() <= 16 &&
                   kHexValue[static_cast<unsigned char>(digits[0])] != 0;
  for (char c : digits)
    held_size = held_size && kHexValue[static_cast<unsigned char>(c)] != kNotHex;
  if (held_size) {
    held.assign(tail.substr(at));
    scanned = held.size();
    expect_crlf = false;
    return tail.size();
  }
  if (at == 2 && tail.size() == 2) {
    expect_crlf = false;
    scanned = 0;
    return 2;
  }
  return 0;
}

// A held line (see HoldTail) with what arrived after it: up to its LF it
// is taken into `held`, and read there as OneChunk would read it whole.
// Its size is not 0, so it is a data chunk's line: once whole, its data
// follows in `in`.
RequestParser::Progress RequestParser::State::HeldLine(std::string_view in, size_t* used) {
  const size_t nl = FindLineFeed(in, 0);
  const size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
  held.append(in.data(), take);
  *used = take;
  size_t unit = 0;
  const Progress p = OneChunk(held, &unit);
  if (p == Progress::kNeedMore && nl != std::string_view::npos) {
    held.clear();
    scanned = 0;
  }
  return p;
}

// The chunks nearly every body has, as many as are whole at the front of
// `in`: [CRLF] up to 16 hex digits, the first not a zero, CRLF, data within
// the limit. What the general checks would find of them is known; any other
// chunk is left to OneChunk. Returns the bytes decoded.
//
// A body may come as a million one-byte chunks, so the loop does little per
// chunk: the digits are read through a table, the room left under the limit
// is kept at hand, and small chunks' data is gathered on the stack and goes
// to the body a block at a time rather than by one append per chunk. Runs of
// chunks of one digit go through TinyChunks, which does less still.
size_t RequestParser::State::PlainChunks(std::string_view in) {
  uint64_t room = limits.max_body_bytes - collected.request.body.size();
  // TinyChunks may write up to kTinySlack bytes past what it gathers.
  char staged[kStagedBytes + kTinySlack];
  size_t staged_bytes = 0;
  bool crlf_first = expect_crlf;
  // Whether the chunk just decoded was a tiny one (see TinyChunks): the
  // next ones are looked at as tiny first, the others never.
  bool tiny = false;
  const char* p = in.data();
  const char* const end = in.data() + in.size();
  while (true) {
    if (tiny) {
      // A block more than half full would cut the run short: it goes to the
      // body first.
      if (staged_bytes > kStagedBytes / 2) {
        AppendToBody(staged, staged_bytes);
        staged_bytes = 0;
      }
      size_t gathered = 0;
      p = TinyChunks(p, end, std::min<uint64_t>(room, kStagedBytes - staged_bytes),
                     staged + staged_bytes, &gathered);
      staged_bytes += gathered;
      room -= gathered;
    }
    uint64_t size = 0;
    const char* const q = end - p >= static_cast<ptrdiff_t>(kLongestPlainLine)
                              ? PlainChunkLine<false>(p, end, crlf_first, &size)
                              : PlainChunkLine<true>(p, end, crlf_first, &size);
    if (q == nullptr || size > room || size > static_cast<uint64_t>(end - q)) break;
    room -= size;
    const auto n = static_cast<size_t>(size);
    if (n > kStagedBytes - staged_bytes) {
      AppendToBody(staged, staged_bytes);
      staged_bytes = 0;
    }
    if (n == 1) {
      staged[staged_bytes++] = *q;
    } else if (n <= kStagedBytes) {
      std::memcpy(staged + staged_bytes, q, n);
      staged_bytes += n;
    } else {
      AppendToBody(q, n);  // too large to gather: it goes to the body straight
    }
    // A line of CRLF and one digit before its CRLF (or, for the first
    // chunk, of three digits: TinyChunks then only finds it is not one).
    tiny = q - p == 5;
    p = q + n;
    crlf_first = true;
  }
  AppendToBody(staged, staged_bytes);
  // Past a decoded chunk, the next one begins with the CRLF that ends its
  // data.
  expect_crlf = crlf_first;
  return static_cast<size_t>(p - in.data());
}

RequestParser::Progress RequestParser::State::OneChunk(std::string_view in, size_t* used) {
  const size_t lead = expect_crlf ? 2 : 0;
  if (expect_crlf) {
    // Known wrong at its first byte: no need to wait for a line end.
    if (!in.empty() && in[0] != '\r') return Refuse(400);
    if (in.size() > 1 && in[1] != '\n') return Refuse(400);
  }
  size_t unit = 0;
  uint64_t size = 0;
  const Progress p = ChunkLineWithin(in, lead, &unit, &size);
  if (p != Progress::kNeedMore || unit == 0 || phase != Phase::kChunkLine) return p;
  const size_t data = static_cast<size_t>(std::min<uint64_t>(size, in.size() - unit));
  // A chunk still arriving gets its room in the body at once (its size is
  // within the limit, as a Content-Length's is), rather than a new copy of
  // the body each time the string outgrows itself on the way.
  if (data < size) ReserveBody(size);
  collected.request.body.append(in.data() + unit, data);
  *used = unit + data;
  remaining = size - data;
  scanned = 0;
  expect_crlf = true;
  if (remaining > 0) phase = Phase::kChunkData;
  return Progress::kNeedMore;
}

// Any other chunk-size line, whole or still arriving (*unit stays 0 then).
// The last chunk moves on to its trailer section.
RequestParser::Progress RequestParser::State::ChunkLineWithin(std::string_view in, size_t lead,
                                                              size_t* unit, uint64_t* size) {
  const size_t nl = FindLineFeed(in, std::max(scanned, lead));
  if (nl == std::string_view::npos) {
    scanned = std::max(in.size(), lead);
    if (in.size() > lead && in.size() - lead > kMaxChunkLineBytes + 1) return Refuse(400);
    return Progress::kNeedMore;
  }
  std::string_view line = in.substr(lead, nl - lead);
  const bool crlf = !line.empty() && line.back() == '\r';
  if (crlf) line.remove_suffix(1);
  if (line.size() > kMaxChunkLineBytes) return Refuse(400);
  if (!crlf) return Refuse(400);
  size_t digits = 0;
  size_t significant = 0;  // digits after the leading zeros
  uint64_t value = 0;
  for (; digits < line.size(); ++digits) {
    const uint8_t digit = kHexValue[static_cast<unsigned char>(line[digits])];
    if (digit == kNotHex) break;
    if (significant > 0 || digit != 0) ++significant;
    if (significant <= 16) value = value * 16 + digit;
  }
  if (digits < line.size() && line[digits] != ';') return Refuse(400);
  for (size_t i = digits; i < line.size(); ++i) {
    if (IsControl(line[i])) return Refuse(400);
  }
  // Past 64 bits, or past what is left of the body limit.
  if (significant > 16 || value > limits.max_body_bytes - collected.request.body.size()) {
    return Refuse(413);
  }
  // No size needs more than 16 digits, and readers in front may stop at
  // 20: more (leading zeros) is refused.
  if (digits == 0 || digits > kMaxChunkSizeDigits) return Refuse(400);
  *unit = nl + 1;
  *size = value;
  if (value == 0) {
    // The last chunk: Beast takes it with its trailer section.
    phase = Phase::kTrailer;
    last_chunk_at = lead;
    trailer_at = line_start = scanned = *unit;
    return Progress::kNeedMore;
  }
  if (digits < line.size()) {
    http::chunk_extensions extensions;
    error_code ec;
    extensions.parse(string_view(line.data() + digits, line.size() - digits), ec);
    if (ec) return Refuse(400);
  }
  return Progress::kNeedMore;
}

// Appends decoded bytes to the body. A body that outgrows its room moves to
// a kept body's (see ReuseBody), whose pages are touched already. Without
// one, a body of small chunks that grows past kLargeBody is taken for a
// large one and gets room for the limit at once: doubling its way there
// would copy it again at each step, into fresh memory each time, which
// costs a body of tiny chunks more than decoding them. Trailer gives the
// room back when most of it is unused.
void RequestParser::State::AppendToBody(const char* data, size_t n) {
  std::string& body = collected.request.body;
  if (body.size() + n > body.capacity() && !LendKeptBody(&body, limits.max_body_bytes) &&
      body.size() + n > kLargeBody) {
    body.reserve(limits.max_body_bytes);
  }
  body.append(data, n);
}

// Room for `more` bytes past the body's size (within the limit), a kept
// body's when there is one. The capacity at least doubles each time it
// grows, so that any run of chunks copies the body a bounded number of
// times, whatever the string's own policy for reserve().
void RequestParser::State::ReserveBody(uint64_t more) {
  std::string& body = collected.request.body;
  const size_t wanted = body.size() + static_cast<size_t>(more);
  if (wanted <= body.capacity() || LendKeptBody(&body, wanted)) return;
  body.reserve(std::max(wanted, std::min(2 * body.capacity(), limits.max_body_bytes)));
}

RequestParser::Progress RequestParser::State::ChunkData(std::string_view in, size_t* used) {
  const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, in.size()));
  collected.request.body.append(in.data(), take);
  *used = take;
  remaining -= take;
  if (remaining > 0) return Progress::kNeedMore;
  phase = Phase::kChunkLine;
  expect_crlf = true;
  scanned = 0;
  return Progress::kNeedMore;
}

// The trailer section: lines ended by CRLF, none folded, at most
// max_head_bytes in all (431), then an empty line. Beast parses its lines
// as fields; they are dropped.
RequestParser::Progress RequestParser::State::Trailer(std::string_view in, size_t* used) {
  while (true) {
    const size_t nl = FindLineFeed(in, scanned);
    if (nl == std::string_view::npos) break;
    scanned = nl + 1;
    std::string_view line = in.substr(line_start, nl - line_start);
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    if (scanned - trailer_at > limits.max_head_bytes) return Refuse(431);
    if (!crlf) return Refuse(400);
    if (line.empty()) {
      error_code ec;
      const size_t last = scanned - last_chunk_at;
      const size_t parsed = beast->put(boost::asio::buffer(in.data() + last_chunk_at, last), ec);
      if (ec || parsed != last || !beast->is_done()) return Refuse(400);
      *used = scanned;
      // The room made for a large body, when most of it went unused, is
      // kept for another.
      std::string& body = collected.request.body;
      if (body.capacity() > kLargeBody && body.capacity() / 2 > body.size()) {
        std::string fitted(body);
        ReuseBody(std::move(body));
        body = std::move(fitted);
      }
      return Finish();
    }
    if (line[0] == ' ' || line[0] == '\t') return Refuse(400);
    line_start = scanned;
  }
  scanned = in.size();
  if (in.size() - trailer_at > limits.max_head_bytes) return Refuse(431);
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
}

}  // namespace web::internal
