// Reads one HTTP/1.1 request at a time from the bytes of a connection as they
// arrive and hands it over parsed (method, target, version, fields, decoded
// body), before any worker thread is involved. Decoding is linear in the bytes
// received, and every limit has one refusal status however the bytes are split:
//   request line longer than max_request_line_bytes          414
//   one field line longer than max_header_line_bytes,
//   or a head longer than max_head_bytes                      431
//   body (announced, or chunked as it arrives) over the limit 413
//   a transfer coding other than chunked                      501
//   a version past HTTP/1 (HTTP/2.0 and above)                505
//   anything else malformed (framing, fields, target, Host)   400
// Any method token is taken; a later minor version of HTTP/1 is read as
// HTTP/1.1.
//
//   RequestParser parser(limits);
//   size_t used = 0;
//   switch (parser.Feed(received, &used, peer_closed)) { ... }
//   received.remove_prefix(used);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::internal {

struct FramingLimits {
  size_t max_request_line_bytes = 0;
  size_t max_header_line_bytes = 0;
  size_t max_head_bytes = 0;
  size_t max_body_bytes = 0;
};

struct ParsedRequest {
  std::string method;
  // The origin form: path and query as received ("/a%20b?x=1"). An
  // absolute-form target ("http://host:3000/repos?x") comes out as its path
  // and query ("/repos?x"); OPTIONS' "*" and CONNECT's "host:port" as they
  // came. Any other target that does not begin with "/" is refused.
  std::string target;
  int version_minor = 1;  // 0 for HTTP/1.0, 1 for HTTP/1.1 and later minor versions
  // Every field in arrival order, names as received, values without the
  // blanks around them; the framing fields (Content-Length,
  // Transfer-Encoding) included as they came.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // decoded
  // Whether the connection may carry another request after this one, by
  // version and Connection field.
  bool keep_alive = true;
};

class RequestParser {
 public:
  enum class Progress {
    kNeedMore,  // the request has not fully arrived yet
    kComplete,  // TakeRequest() holds it
    kRefused,   // refusal_status() tells the answer; the connection ends after it
  };

  explicit RequestParser(const FramingLimits& limits);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Takes what it needs from the front of `in` and sets *used to the number
  // of bytes taken; the bytes of a following request are not taken.
  // `peer_closed`: nothing more will arrive after `in`.
  Progress Feed(std::string_view in, size_t* used, bool peer_closed);

  // True once the first byte of the request's head has arrived (an empty
  // line before the request line does not count).
  bool started() const;
  // True when the head asked for "100-continue" and the body is within the
  // limit and still to come; cleared by this call, so the interim reply goes
  // out once.
  bool TakeContinueRequest();

  int refusal_status() const;
  // What is known of the request for its access line. Method and target
  // (as received) once its request line "method SP target SP version" has
  // fully arrived, even when that line or a later one is refused for its
  // length; the first X-Forwarded-For and X-Real-IP values (without the
  // blanks around them) of the field lines fully arrived before a refusal.
  // Once the head is whole, what its parse gave (the target in origin form).
  // Empty otherwise.
  const std::string& method() const;
  const std::string& target() const;
  const std::string& forwarded_for() const;
  const std::string& real_ip() const;

  // The request, once Feed answered kComplete; the parser is then ready for
  // the next request on the connection.
  ParsedRequest TakeRequest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace web::internal
