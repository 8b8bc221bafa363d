#include "web/internal/body_decoder.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "web/internal/chunk_loops.h"
#include "web/internal/head_grammar.h"
#include "web/internal/kept_bodies.h"

namespace web::internal {
namespace {

// A chunk-size line (size and extensions, without its CRLF) longer than
// this is refused 400: nothing legitimate comes near it, and it bounds what
// a connection holds while the line is still arriving.
constexpr size_t kMaxChunkLineBytes = 4096;
// A chunk size written in more digits (leading zeros) is refused 400.
constexpr size_t kMaxChunkSizeDigits = 20;
// The data of small chunks is gathered in a buffer of this size on the
// stack before it goes to the body.
constexpr size_t kStagedBytes = 4096;

// A trailer field line: the grammar of a head's field line, no framing
// field (the body is framed already), a Connection field a token list.
bool IsTrailerField(std::string_view line) {
  std::string_view name;
  std::string_view value;
  if (!ParseFieldLine(line, &name, &value)) return false;
  if (base::EqualFoldASCII(name, "Content-Length") ||
      base::EqualFoldASCII(name, "Transfer-Encoding")) {
    return false;
  }
  if (base::EqualFoldASCII(name, "Connection") || base::EqualFoldASCII(name, "Proxy-Connection")) {
    return IsTokenList(value);
  }
  return true;
}

}  // namespace

void BodyDecoder::StartFixed(uint64_t length) {
  phase_ = Phase::kFixedBody;
  scanned_ = 0;
  remaining_ = length;
  const auto bytes = static_cast<size_t>(length);
  if (bytes <= kLargeBody || !LendKeptBody(&body_, bytes)) body_.reserve(bytes);
}

void BodyDecoder::StartChunked() {
  phase_ = Phase::kChunkLine;
  scanned_ = 0;
  expect_crlf_ = false;
}

BodyDecoder::Outcome BodyDecoder::Decode(std::string_view in, size_t* used) {
  *used = 0;
  while (true) {
    const Phase phase = phase_;
    const size_t before = *used;
    size_t step = 0;
    const std::string_view rest = in.substr(*used);
    Outcome o = Outcome::kNeedMore;
    switch (phase) {
      case Phase::kFixedBody:
        o = FixedBody(rest, &step);
        break;
      case Phase::kChunkLine:
        o = ChunkLine(rest, &step);
        break;
      case Phase::kChunkData:
        o = ChunkData(rest, &step);
        break;
      case Phase::kTrailer:
        o = Trailer(rest, &step);
        break;
      case Phase::kDone:
        return refusal_ != 0 ? Outcome::kRefused : Outcome::kComplete;
    }
    *used += step;
    if (o != Outcome::kNeedMore) return o;
    // A step that neither used a byte nor moved on waits for more.
    if (phase_ == phase && *used == before) return Outcome::kNeedMore;
  }
}

BodyDecoder::~BodyDecoder() { ReuseBody(std::move(body_)); }

void BodyDecoder::Reset() {
  body_ = std::string();
  phase_ = Phase::kDone;
  refusal_ = 0;
  scanned_ = line_start_ = last_chunk_at_ = trailer_at_ = 0;
  remaining_ = 0;
  expect_crlf_ = crlf_half_ = false;
  held_.clear();
  trailer_bad_ = false;
}

BodyDecoder::Outcome BodyDecoder::Refuse(int status) {
  refusal_ = status;
  phase_ = Phase::kDone;
  return Outcome::kRefused;
}

BodyDecoder::Outcome BodyDecoder::Finish() {
  phase_ = Phase::kDone;
  return Outcome::kComplete;
}

BodyDecoder::Outcome BodyDecoder::FixedBody(std::string_view in, size_t* used) {
  const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
  if (take == 0) return Outcome::kNeedMore;
  body_.append(in.data(), take);
  *used = take;
  remaining_ -= take;
  return remaining_ == 0 ? Finish() : Outcome::kNeedMore;
}

// The chunks of a chunked body are decoded here, each chunk-size line read
// once: its size, its extensions (AreChunkExtensions), then its data; the
// last chunk's line and its trailer section likewise.
//
// A chunk-size line ends in CRLF, holds no control byte (not even inside a
// quoted extension value), has a bounded length, a size of hex digits
// followed by its extensions or the line end (no blank: readers in front
// may not take blanks before a ";"), and the CRLF after chunk data comes
// before it.
BodyDecoder::Outcome BodyDecoder::ChunkLine(std::string_view in, size_t* used) {
  if (in.empty()) return Outcome::kNeedMore;
  if (crlf_half_) {
    if (in[0] != '\n') return Refuse(400);
    crlf_half_ = false;
    *used = 1;
    scanned_ = 0;
  } else if (!held_.empty()) {
    const Outcome p = HeldLine(in, used);
    if (p != Outcome::kNeedMore || phase_ != Phase::kChunkLine || !held_.empty()) return p;
  }
  // One chunk after the other while they are at hand.
  while (true) {
    const size_t plain = PlainChunks(in.substr(*used));
    if (plain > 0) {
      *used += plain;
      scanned_ = 0;
    }
    size_t take = 0;
    const Outcome p = OneChunk(in.substr(*used), &take);
    *used += take;
    if (p != Outcome::kNeedMore || phase_ != Phase::kChunkLine) return p;
    if (take == 0) {
      *used += HoldTail(in.substr(*used));
      return p;
    }
  }
}

// The line still arriving at the end of what was received (`tail`, its
// first bytes checked by OneChunk) is taken when it can only be a data
// chunk's: the CRLF before it, or its first part, is noted, and a size
// begun (a hex digit but 0, then up to 15 more, perhaps a CR) is held_,
// so that the caller keeps nothing. A body of tiny chunks nearly always
// ends a receive inside a line, and bytes kept would have the next receive
// gathered behind them instead of read where it lands. Returns the bytes
// taken.
size_t BodyDecoder::HoldTail(std::string_view tail) {
  size_t at = 0;
  if (expect_crlf_) {
    if (tail.size() == 1) {
      crlf_half_ = true;
      expect_crlf_ = false;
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
    held_.assign(tail.substr(at));
    scanned_ = held_.size();
    expect_crlf_ = false;
    return tail.size();
  }
  if (at == 2 && tail.size() == 2) {
    expect_crlf_ = false;
    scanned_ = 0;
    return 2;
  }
  return 0;
}

// A held_ line (see HoldTail) with what arrived after it: up to its LF it
// is taken into `held_`, and read there as OneChunk would read it whole.
// Its size is not 0, so it is a data chunk's line: once whole, its data
// follows in `in`.
BodyDecoder::Outcome BodyDecoder::HeldLine(std::string_view in, size_t* used) {
  const size_t nl = FindLineFeed(in, 0);
  const size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
  held_.append(in.data(), take);
  *used = take;
  size_t unit = 0;
  const Outcome p = OneChunk(held_, &unit);
  if (p == Outcome::kNeedMore && nl != std::string_view::npos) {
    held_.clear();
    scanned_ = 0;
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
size_t BodyDecoder::PlainChunks(std::string_view in) {
  uint64_t room = limits_.max_body_bytes - body_.size();
  // TinyChunks may write up to kTinySlack bytes past what it gathers.
  char staged[kStagedBytes + kTinySlack];
  size_t staged_bytes = 0;
  bool crlf_first = expect_crlf_;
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
  expect_crlf_ = crlf_first;
  return static_cast<size_t>(p - in.data());
}

BodyDecoder::Outcome BodyDecoder::OneChunk(std::string_view in, size_t* used) {
  const size_t lead = expect_crlf_ ? 2 : 0;
  if (expect_crlf_) {
    // Known wrong at its first byte: no need to wait for a line end.
    if (!in.empty() && in[0] != '\r') return Refuse(400);
    if (in.size() > 1 && in[1] != '\n') return Refuse(400);
  }
  size_t unit = 0;
  uint64_t size = 0;
  const Outcome p = ChunkLineWithin(in, lead, &unit, &size);
  if (p != Outcome::kNeedMore || unit == 0 || phase_ != Phase::kChunkLine) return p;
  const size_t data = static_cast<size_t>(std::min<uint64_t>(size, in.size() - unit));
  // A chunk still arriving gets its room in the body at once (its size is
  // within the limit, as a Content-Length's is), rather than a new copy of
  // the body each time the string outgrows itself on the way.
  if (data < size) ReserveBody(size);
  body_.append(in.data() + unit, data);
  *used = unit + data;
  remaining_ = size - data;
  scanned_ = 0;
  expect_crlf_ = true;
  if (remaining_ > 0) phase_ = Phase::kChunkData;
  return Outcome::kNeedMore;
}

// Any other chunk-size line, whole or still arriving (*unit stays 0 then).
// The last chunk moves on to its trailer section.
BodyDecoder::Outcome BodyDecoder::ChunkLineWithin(std::string_view in, size_t lead, size_t* unit,
                                                  uint64_t* size) {
  const size_t nl = FindLineFeed(in, std::max(scanned_, lead));
  if (nl == std::string_view::npos) {
    scanned_ = std::max(in.size(), lead);
    if (in.size() > lead && in.size() - lead > kMaxChunkLineBytes + 1) return Refuse(400);
    return Outcome::kNeedMore;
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
  if (significant > 16 || value > limits_.max_body_bytes - body_.size()) {
    return Refuse(413);
  }
  // No size needs more than 16 digits, and readers in front may stop at
  // 20: more (leading zeros) is refused.
  if (digits == 0 || digits > kMaxChunkSizeDigits) return Refuse(400);
  *unit = nl + 1;
  *size = value;
  if (value == 0) {
    // The last chunk: its extensions are judged with its trailer section.
    trailer_bad_ = !AreChunkExtensions(line.substr(digits));
    phase_ = Phase::kTrailer;
    last_chunk_at_ = lead;
    trailer_at_ = line_start_ = scanned_ = *unit;
    return Outcome::kNeedMore;
  }
  if (!AreChunkExtensions(line.substr(digits))) return Refuse(400);
  return Outcome::kNeedMore;
}

// Appends decoded bytes to the body. A body that outgrows its room moves to
// a kept body's (see ReuseBody), whose pages are touched already. Without
// one, a body of small chunks that grows past kLargeBody is taken for a
// large one and gets room for the limit at once: doubling its way there
// would copy it again at each step, into fresh memory each time, which
// costs a body of tiny chunks more than decoding them. Trailer gives the
// room back when most of it is unused.
void BodyDecoder::AppendToBody(const char* data, size_t n) {
  if (body_.size() + n > body_.capacity() && !LendKeptBody(&body_, limits_.max_body_bytes) &&
      body_.size() + n > kLargeBody) {
    body_.reserve(limits_.max_body_bytes);
  }
  body_.append(data, n);
}

// Room for `more` bytes past the body's size (within the limit), a kept
// body's when there is one. The capacity at least doubles each time it
// grows, so that any run of chunks copies the body a bounded number of
// times, whatever the string's own policy for reserve().
void BodyDecoder::ReserveBody(uint64_t more) {
  const size_t wanted = body_.size() + static_cast<size_t>(more);
  if (wanted <= body_.capacity() || LendKeptBody(&body_, wanted)) return;
  body_.reserve(std::max(wanted, std::min(2 * body_.capacity(), limits_.max_body_bytes)));
}

BodyDecoder::Outcome BodyDecoder::ChunkData(std::string_view in, size_t* used) {
  const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
  body_.append(in.data(), take);
  *used = take;
  remaining_ -= take;
  if (remaining_ > 0) return Outcome::kNeedMore;
  phase_ = Phase::kChunkLine;
  expect_crlf_ = true;
  scanned_ = 0;
  return Outcome::kNeedMore;
}

// The trailer section: lines ended by CRLF, none folded, at most
// max_head_bytes in all (431), then an empty line; each line a field line
// (IsTrailerField), judged with the last chunk's extensions once the
// section is whole, so that the limit gives its status first. The fields
// are dropped.
BodyDecoder::Outcome BodyDecoder::Trailer(std::string_view in, size_t* used) {
  while (true) {
    const size_t nl = FindLineFeed(in, scanned_);
    if (nl == std::string_view::npos) break;
    scanned_ = nl + 1;
    std::string_view line = in.substr(line_start_, nl - line_start_);
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    if (scanned_ - trailer_at_ > limits_.max_head_bytes) return Refuse(431);
    if (!crlf) return Refuse(400);
    if (line.empty()) {
      if (trailer_bad_) return Refuse(400);
      *used = scanned_;
      // The room made for a large body, when most of it went unused, is
      // kept for another.
      if (body_.capacity() > kLargeBody && body_.capacity() / 2 > body_.size()) {
        std::string fitted(body_);
        ReuseBody(std::move(body_));
        body_ = std::move(fitted);
      }
      return Finish();
    }
    if (line[0] == ' ' || line[0] == '\t') return Refuse(400);
    if (!trailer_bad_) trailer_bad_ = !IsTrailerField(line);
    line_start_ = scanned_;
  }
  scanned_ = in.size();
  if (in.size() - trailer_at_ > limits_.max_head_bytes) return Refuse(431);
  return Outcome::kNeedMore;
}

}  // namespace web::internal
