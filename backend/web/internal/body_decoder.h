// The body decoder of a request: a body of a Content-Length, or a chunked
// body (its chunk-size lines, data and trailer section), decoded into the
// request's body as its bytes arrive. Linear in the bytes received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "web/internal/request_parser.h"

namespace web::internal {

class BodyDecoder {
 public:
  enum class Outcome {
    kNeedMore,  // the body has not fully arrived yet
    kComplete,  // the body is whole
    kRefused,   // refusal() tells the answer
  };

  explicit BodyDecoder(const FramingLimits& limits) : limits_(limits) {}
  // The body of a request refused or cut short goes to the kept bodies.
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // The body that follows a head: `length` bytes, or chunked.
  void StartFixed(uint64_t length);
  void StartChunked();
  // Takes what it can from the front of `in` (the bytes not yet used of
  // what has arrived) and sets *used to what it took.
  Outcome Decode(std::string_view in, size_t* used);
  int refusal() const { return refusal_; }
  // The body decoded, once Decode answered kComplete.
  std::string TakeBody() { return std::move(body_); }
  // Ready for the next request's body.
  void Reset();

 private:
  enum class Phase {
    kFixedBody,  // a body of a Content-Length
    kChunkLine,  // a chunk-size line (after the CRLF that ends chunk data)
    kChunkData,
    kTrailer,  // the last chunk's line is at hand; its trailer section follows
    kDone,     // complete or refused
  };

  // Steps of Decode: each takes the bytes not yet used (`in`), sets *used
  // to what it used of them, and answers kNeedMore to go on with the next
  // phase, or its outcome.
  Outcome FixedBody(std::string_view in, size_t* used);
  Outcome ChunkLine(std::string_view in, size_t* used);
  Outcome OneChunk(std::string_view in, size_t* used);
  size_t HoldTail(std::string_view tail);
  Outcome HeldLine(std::string_view in, size_t* used);
  size_t PlainChunks(std::string_view in);
  Outcome ChunkLineWithin(std::string_view in, size_t lead, size_t* unit, uint64_t* size);
  void AppendToBody(const char* data, size_t n);
  void ReserveBody(uint64_t more);
  Outcome ChunkData(std::string_view in, size_t* used);
  Outcome Trailer(std::string_view in, size_t* used);
  Outcome Refuse(int status);
  Outcome Finish();

  const FramingLimits limits_;
  std::string body_;
  Phase phase_ = Phase::kDone;
  int refusal_ = 0;
  // The unit being scanned (a chunk-size line, a trailer section) begins at
  // the first byte not yet used; these say how far it has been scanned, so
  // that no byte is scanned twice.
  size_t scanned_ = 0;
  size_t line_start_ = 0;     // where the trailer line being scanned begins
  size_t last_chunk_at_ = 0;  // where the last chunk's line begins (after the CRLF before it)
  size_t trailer_at_ = 0;     // where the trailer section begins (after that line)
  uint64_t remaining_ = 0;    // bytes left of the fixed body or of the chunk
  bool expect_crlf_ = false;  // chunk data ended: its CRLF comes before the next size line
  bool crlf_half_ = false;    // of that CRLF, the CR has been taken
  std::string held_;          // the start of a chunk-size line (see HoldTail)
  // A line of the trailer section, or the last chunk's extensions, against
  // the grammar: refused once the section is whole.
  bool trailer_bad_ = false;
};

}  // namespace web::internal
