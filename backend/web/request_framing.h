// Internal to the HTTP layer: assembles one request from the bytes of a
// connection as they arrive, before any worker thread is involved.
//
// The head is checked against the limits below, the body is framed by its
// Content-Length or its chunked encoding (none of them: an empty body, for
// every method) and read whole within the body limit. What comes out is the
// request rewritten for the engine: the request line, the header lines with
// the shielded names renamed, every line ending in CRLF, the framing headers
// replaced by one "Content-Length: N" of the decoded body, then the body.
// The engine therefore never waits for a byte: everything it parses is
// already here.
//
//   RequestAssembler assembler(limits);
//   switch (assembler.Feed(&received, peer_closed)) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/request_parser.h"  // FramingLimits, RefusalReply

namespace web::internal {

// Request headers the assembled request carries under other names.
inline constexpr std::string_view kShieldedRange = "X-Discshelf-Shielded-Range";
inline constexpr std::string_view kShieldedAcceptEncoding = "X-Discshelf-Shielded-Accept-Encoding";
inline constexpr std::string_view kShieldedContentType = "X-Discshelf-Shielded-Content-Type";

class RequestAssembler {
 public:
  enum class Progress {
    kNeedMore,  // the request has not fully arrived yet
    kComplete,  // TakeRequest() holds it
    kRefused,   // refusal_status() tells the answer; the connection ends after it
  };

  explicit RequestAssembler(const FramingLimits& limits) : limits_(limits) {}

  // Takes what it needs from the front of *in (the bytes received and not
  // yet used); what follows a complete request stays in *in. `peer_closed`:
  // nothing more will arrive.
  Progress Feed(std::string* in, bool peer_closed);

  // True once the first byte of the request's head has arrived (an empty
  // line before the request line does not count).
  bool started() const { return started_; }
  // True when the head asked for "100-continue" and the body has still to
  // come; cleared by this call, so the interim reply goes out once.
  bool TakeContinueRequest();

  int refusal_status() const { return refusal_; }
  // What is known of the request for its access line (empty before its head).
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const std::string& forwarded_for() const { return forwarded_for_; }
  const std::string& real_ip() const { return real_ip_; }

  // The rewritten request, once Feed answered kComplete.
  std::string TakeRequest();

 private:
  enum class Phase { kHead, kFixedBody, kChunkSize, kChunkData, kChunkDataEnd, kTrailer, kDone };

  Progress Refuse(int status);
  Progress ParseHead(std::string_view head);
  Progress ReadBody(std::string* in, bool peer_closed);
  Progress Finish();

  FramingLimits limits_;
  Phase phase_ = Phase::kHead;
  bool started_ = false;
  bool continue_requested_ = false;
  size_t scanned_ = 0;  // bytes of *in already searched for the end of the head
  int refusal_ = 0;
  std::string method_;
  std::string target_;
  std::string forwarded_for_;
  std::string real_ip_;
  std::string head_;  // rewritten head, without the framing line and the blank line
  std::string body_;
  uint64_t remaining_ = 0;  // bytes left of the fixed body or of the current chunk
  size_t trailer_bytes_ = 0;
};

}  // namespace web::internal
