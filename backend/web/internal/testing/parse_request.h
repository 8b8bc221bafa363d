// Test helper of the request parser's tests: a request fed to a
// RequestParser in pieces, the way the connection loop feeds it, and what
// came of it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "web/internal/request_parser.h"

namespace web::internal::parse_testing {

inline const FramingLimits kLimits{.max_request_line_bytes = 64,
                                   .max_header_line_bytes = 80,
                                   .max_head_bytes = 256,
                                   .max_body_bytes = 16};

inline std::string Hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof(text), "%zx", n);
  return text;
}

// A parsed request as one text: the request line, a line per field, an
// empty line, the body.
inline std::string Describe(const ParsedRequest& r) {
  std::string out = r.method + " " + r.target + " HTTP/1." + std::to_string(r.version_minor) + "\n";
  for (const auto& [name, value] : r.fields) out += name + ": " + value + "\n";
  return out + "\n" + r.body;
}

struct Outcome {
  RequestParser::Progress progress = RequestParser::Progress::kNeedMore;
  int status = 0;
  std::string request;  // Describe() of the request when complete
  bool keep_alive = false;
  std::string rest;  // what was not used of the input
  bool continue_sent = false;
  // What the parser knows for the access line at the end.
  std::string method;
  std::string target;
  std::string forwarded_for;
  std::string real_ip;
};

// Feeds `input` in pieces of `piece` bytes (all at once when 0) the way the
// connection loop does (what is not used stays at the front of the next
// call's bytes), then marks the end of the stream when `closed`.
inline Outcome Parse(const std::string& input, size_t piece, bool closed,
                     const FramingLimits& limits = kLimits) {
  RequestParser parser(limits);
  Outcome out;
  std::string in;
  size_t at = 0;
  do {
    const size_t n = piece == 0 ? input.size() : std::min(piece, input.size() - at);
    in.append(input, at, n);
    at += n;
    size_t used = 0;
    out.progress = parser.Feed(in, &used, closed && at == input.size());
    EXPECT_LE(used, in.size());
    in.erase(0, used);
    if (parser.TakeContinueRequest()) out.continue_sent = true;
  } while (out.progress == RequestParser::Progress::kNeedMore && at < input.size());
  out.status = parser.refusal_status();
  out.method = parser.method();
  out.target = parser.target();
  out.forwarded_for = parser.forwarded_for();
  out.real_ip = parser.real_ip();
  if (out.progress == RequestParser::Progress::kComplete) {
    const ParsedRequest r = parser.TakeRequest();
    out.request = Describe(r);
    out.keep_alive = r.keep_alive;
  }
  out.rest = in;
  return out;
}

using P = RequestParser::Progress;

struct Case {
  std::string name;
  std::string input;
  bool closed;
  P progress;
  int status;
  std::string request;  // Describe() of the request when complete
};

inline void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Outcome out = Parse(c.input, piece, c.closed);
      EXPECT_EQ(out.progress, c.progress);
      EXPECT_EQ(out.status, c.status);
      EXPECT_EQ(out.request, c.request);
    }
  }
}

inline const std::string kPost = "POST /a HTTP/1.1\r\nHost: x\r\n";
inline const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";

}  // namespace web::internal::parse_testing
