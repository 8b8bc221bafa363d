// What a request's head says of its body and of its connection, decided in one
// place from the fields as they came (names matched without regard to case,
// values without the blanks around them).
//
// The body:
//   Transfer-Encoding beside Content-Length, or in HTTP/1.0         400
//   Transfer-Encoding that names no coding ("", ",")                400
//   any coding but one "chunked"                                    501
//   a Content-Length element that is not digits, or two that differ 400
//   a length past the body limit (past 64 bits included)            413
// Empty list elements are skipped; equal lengths may repeat ("5, 5").
//
// The connection: the options of every Connection field are one
// comma-separated list of tokens, compared without regard to case. A
// "close" ends the connection after the reply; otherwise HTTP/1.1 keeps it
// open, and HTTP/1.0 only with a "keep-alive".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace web::internal {

struct RequestFraming {
  enum class Body { kNone, kLength, kChunked };
  Body body = Body::kNone;
  uint64_t length = 0;  // kLength
  int refusal = 0;      // the status the head is refused with, 0 when framed
  bool keep_alive = true;
};

// Takes the field lines of one head, one at a time, then decides.
class FramingFields {
 public:
  // Notes one field line (without its line end); lines of other fields are
  // passed over.
  void Note(std::string_view line);
  RequestFraming Decide(bool http10, uint64_t max_body) const;

 private:
  void NoteLength(std::string_view element);
  void NoteCoding(std::string_view element);
  void NoteConnectionOption(std::string_view element);

  bool has_length_ = false;
  bool seen_length_ = false;
  bool length_malformed_ = false;
  bool length_differs_ = false;
  std::string length_digits_;  // the first length, without leading zeros
  bool has_coding_field_ = false;
  size_t codings_ = 0;
  bool other_coding_ = false;
  bool close_ = false;
  bool keep_alive_ = false;
};

// How the reply to a request ends its connection, and what its head says
// of that: `keep_alive` is the request's (RequestFraming), `last` is true
// when the connection ends after this reply anyway (its count of requests,
// a stop, the peer gone), `streamed` for a body of unknown length. A reply
// after which the connection closes says so ("Connection: close"); a
// persistent HTTP/1.0 reply says "Connection: keep-alive". HTTP/1.0 knows
// no chunks: a streamed reply to it ends where the connection does.
struct ReplyEnd {
  bool close = false;
  bool announce_keep_alive = false;
  bool chunked = true;
};
ReplyEnd DecideReplyEnd(int version_minor, bool keep_alive, bool last, bool streamed);

}  // namespace web::internal
