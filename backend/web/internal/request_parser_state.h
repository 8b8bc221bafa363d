// The state of a RequestParser while a request arrives, shared by the head
// parser (request_parser.cc) and the body decoder (body_decoder.cc), which
// define its steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "web/internal/framing.h"
#include "web/internal/kept_bodies.h"
#include "web/internal/request_parser.h"

namespace web::internal {

// A control byte other than a tab, or DEL.
inline bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// Where the next LF is in `in` from `from` on, or npos. Chunk-size lines are
// a few bytes long: the first bytes are looked at one by one, the rest by
// memchr.
inline size_t FindLineFeed(std::string_view in, size_t from) {
  const size_t near = std::min(in.size(), from + 16);
  for (size_t i = from; i < near; ++i) {
    if (in[i] == '\n') return i;
  }
  if (near >= in.size()) return std::string_view::npos;
  const void* found = std::memchr(in.data() + near, '\n', in.size() - near);
  return found == nullptr ? std::string_view::npos
                          : static_cast<size_t>(static_cast<const char*>(found) - in.data());
}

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
  Progress StartBody(std::string_view after);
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
  // A line of the trailer section, or the last chunk's extensions, against
  // the grammar: refused once the section is whole.
  bool trailer_bad = false;
};

}  // namespace web::internal
