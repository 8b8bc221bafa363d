/*
 * Tests RequestAssembler through a helper that feeds an input whole or in fixed-size pieces and
 * marks the peer closed only with the last piece. The helper collects the progress, the refusal
 * status, the rewritten request, the leftover input and whether a 100-continue reply was ever
 * asked. The table test runs every case at three piece sizes, so each expectation must hold
 * however the bytes are split. Separate tests cover leftover bytes after a request, when
 * 100-continue is asked, what a refusal still knows for its access line, and a close after blank
 * lines only.
 */
#include "web/request_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace web::internal {
namespace {

// The limits are small so that each one can be reached with short inputs. For example, "GET /"
// plus 50 letters plus " HTTP/1.1" is exactly 64 bytes and passes, while 51 letters gives 65 bytes
// and a 414.
const FramingLimits kLimits{.max_request_line_bytes = 64,
                            .max_header_line_bytes = 80,
                            .max_head_bytes = 256,
                            .max_body_bytes = 16};

// Captures everything a single run of Assemble produced, so that the tests can compare it field by
// field.
struct Outcome {
  RequestAssembler::Progress progress = RequestAssembler::Progress::kNeedMore;
  int status = 0;
  std::string request;  // the rewritten request when complete
  std::string rest;     // what stayed in the input
  // Set if TakeContinueRequest answered true after any Feed, since the call clears the flag.
  bool continue_sent = false;
};

// Feeds `input` in pieces of `piece` bytes (all at once when 0), then marks
// the end of the stream when `closed`.
Outcome Assemble(const std::string& input, size_t piece, bool closed) {
  RequestAssembler assembler(kLimits);
  Outcome out;
  std::string in;
  size_t at = 0;
  do {
    // A piece size of 0 takes the whole input in one step; otherwise the last piece may be shorter
    // than the others.
    const size_t n = piece == 0 ? input.size() : std::min(piece, input.size() - at);
    in.append(input, at, n);
    at += n;
    // The peer is reported closed only together with the final piece, so a cut-off input is
    // refused only once nothing more can come.
    out.progress = assembler.Feed(&in, closed && at == input.size());
    if (assembler.TakeContinueRequest()) out.continue_sent = true;
  } while (out.progress == RequestAssembler::Progress::kNeedMore && at < input.size());
  if (out.progress == RequestAssembler::Progress::kComplete) out.request = assembler.TakeRequest();
  out.status = assembler.refusal_status();
  out.rest = in;
  return out;
}

using P = RequestAssembler::Progress;

// Each case must give the same outcome whole, in 1-byte pieces and in 7-byte pieces. Several cases
// check how sizes are counted: the chunk size "11" is hex 17, which is past the 16-byte body
// limit. The chunks 8 and 9 add up to 17. The zero-padded size 0x100 is 256, and the check goes by
// its value, not its digit count. "Range: " plus 70 letters is 77 bytes as received, but renamed
// to the shielded name it becomes 98 bytes, which is past 80.
TEST(RequestAssemblerTest, Table) {
  struct Case {
    std::string name;
    std::string input;
    bool closed;
    P progress;
    int status;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"no framing is an empty body", "POST /a HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kComplete, 0,
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
      {"content length", "PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, P::kComplete, 0,
       "PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
      {"same length twice",
       "PUT /a HTTP/1.1\r\nContent-Length: 3\r\nContent-length: 3, 3\r\n\r\nabc", false,
       P::kComplete, 0, "PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
      {"chunked, extensions and trailer",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n2;x=1\r\nab\r\n1\r\nc\r\n0\r\nT: "
       "1\r\n\r\n",
       false, P::kComplete, 0, "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
      {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", false, P::kComplete, 0,
       "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
      {"empty lines before the request line", "\r\n\r\nGET /a HTTP/1.0\r\n\r\n", false,
       P::kComplete, 0, "GET /a HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
      {"shielded names renamed",
       "GET /a HTTP/1.1\r\nrange: bytes=0-1\r\nAccept-Encoding: "
       "gzip\r\nX-Discshelf-Shielded-Range: "
       "z\r\nContent-Type: application/json\r\n\r\n",
       false, P::kComplete, 0,
       "GET /a HTTP/1.1\r\nX-Discshelf-Shielded-Range: bytes=0-1\r\n"
       "X-Discshelf-Shielded-Accept-Encoding: gzip\r\nX-Discshelf-Ignored: z\r\n"
       "X-Discshelf-Shielded-Content-Type: application/json\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"body at the limit", "POST /a HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef", false,
       P::kComplete, 0, "POST /a HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef"},
      {"head still arriving", "GET /a HTTP/1.1\r\nHost:", false, P::kNeedMore, 0, ""},
      {"body still arriving", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", false,
       P::kNeedMore, 0, ""},
      {"head cut off", "GET /a HTTP/1.1\r\nHost:", true, P::kRefused, 400, ""},
      {"body cut off", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", true, P::kRefused, 400,
       ""},
      {"chunked cut off", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       P::kRefused, 400, ""},
      {"length not a number", "POST /a HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", false, P::kRefused,
       400, ""},
      {"negative length", "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"empty length", "POST /a HTTP/1.1\r\nContent-Length: \r\n\r\n", false, P::kRefused, 400, ""},
      {"different lengths", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       false, P::kRefused, 400, ""},
      {"length and chunked",
       "POST /a HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"chunked in HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"other coding", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
       P::kRefused, 501, ""},
      {"bad chunk size", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n", false,
       P::kRefused, 400, ""},
      {"chunk data without line end",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naXY", false, P::kRefused, 400,
       ""},
      {"length past the limit", "POST /a HTTP/1.1\r\nContent-Length: 17\r\n\r\n", false,
       P::kRefused, 413, ""},
      {"length past 64 bits", "POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       false, P::kRefused, 413, ""},
      {"chunk past the limit", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n",
       false, P::kRefused, 413, ""},
      {"chunks adding up past the limit",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n9\r\n", false,
       P::kRefused, 413, ""},
      {"chunk size of many digits",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000000000000100\r\n",
       false, P::kRefused, 413, ""},
      {"target too long", "GET /" + std::string(70, 'a') + " HTTP/1.1\r\n\r\n", false, P::kRefused,
       414, ""},
      {"request line at the limit", "GET /" + std::string(50, 'a') + " HTTP/1.1\r\n\r\n", false,
       P::kComplete, 0, "GET /" + std::string(50, 'a') + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"request line past the limit", "GET /" + std::string(51, 'a') + " HTTP/1.1\r\n\r\n", false,
       P::kRefused, 414, ""},
      {"request line without end", "GET /" + std::string(200, 'a'), false, P::kRefused, 414, ""},
      {"header line too long", "GET /a HTTP/1.1\r\nX: " + std::string(90, 'b') + "\r\n\r\n", false,
       P::kRefused, 431, ""},
      {"renamed header line too long",
       "GET /a HTTP/1.1\r\nRange: " + std::string(70, 'b') + "\r\n\r\n", false, P::kRefused, 431,
       ""},
      {"head too long", "GET /a HTTP/1.1\r\n" + std::string(300, 'X'), false, P::kRefused, 431, ""},
      {"unknown method", "BREW /a HTTP/1.1\r\n\r\n", false, P::kRefused, 400, ""},
      {"unknown version", "GET /a HTTP/2.0\r\n\r\n", false, P::kRefused, 400, ""},
      {"extra blank in request line", "GET  /a HTTP/1.1\r\n\r\n", false, P::kRefused, 400, ""},
      {"header without colon", "GET /a HTTP/1.1\r\nHost\r\n\r\n", false, P::kRefused, 400, ""},
      {"folded header", "GET /a HTTP/1.1\r\nA: 1\r\n  2\r\n\r\n", false, P::kRefused, 400, ""},
  };
  // Runs every case at every piece size, and the trace names both, so a failure shows which split
  // broke it.
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Outcome out = Assemble(c.input, piece, c.closed);
      EXPECT_EQ(out.progress, c.progress);
      EXPECT_EQ(out.status, c.status);
      EXPECT_EQ(out.request, c.request);
    }
  }
}

TEST(RequestAssemblerTest, WhatFollowsARequestStaysForTheNext) {
  const std::string second = "GET /b HTTP/1.1\r\n\r\n";
  for (size_t piece : {size_t{0}, size_t{1}}) {
    const Outcome out =
        Assemble("POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nok" + second, piece, false);
    EXPECT_EQ(out.progress, P::kComplete);
    // With 1-byte pieces the helper stops feeding as soon as the first request completes, so the
    // second request is never appended to the input. Only the whole-input run can check what stays
    // behind.
    if (piece == 0) {
      EXPECT_EQ(out.rest, second);
    }
  }
}

TEST(RequestAssemblerTest, ContinueIsAskedOnlyWhileTheBodyIsToCome) {
  struct Case {
    std::string input;
    bool continue_sent;
  };
  // The continue reply is expected only for HTTP/1.1, with a body announced and not yet received,
  // and only when the head is accepted. A 99-byte length is refused as too large before any reply
  // is asked.
  const std::vector<Case> cases = {
      {"POST /a HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", true},
      // The body came with the head.
      {"POST /a HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nok", false},
      // Nothing to send.
      {"POST /a HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false},
      // Refused at once instead.
      {"POST /a HTTP/1.1\r\nContent-Length: 99\r\nExpect: 100-continue\r\n\r\n", false},
      {"POST /a HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Outcome out = Assemble(c.input, 0, false);
    EXPECT_EQ(out.continue_sent, c.continue_sent);
  }
  // The expectation itself does not reach the engine, which would answer it again.
  const Outcome out =
      Assemble("POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok", 0, false);
  // The Expect line is dropped from the rewritten request even though it came before
  // Content-Length.
  EXPECT_EQ(out.request, "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
}

// The 999-byte length is refused only after the whole head is read, so the method, the raw target
// and the first forwarding fields are still available for the log line.
TEST(RequestAssemblerTest, RefusalsKnowTheRequestForTheLog) {
  RequestAssembler assembler(kLimits);
  std::string in =
      "POST /x?q=1 HTTP/1.1\r\nX-Forwarded-For: 203.0.113.9\r\nX-Real-IP: 198.51.100.1\r\n"
      "Content-Length: 999\r\n\r\n";
  EXPECT_EQ(assembler.Feed(&in, false), P::kRefused);
  EXPECT_EQ(assembler.refusal_status(), 413);
  EXPECT_EQ(assembler.method(), "POST");
  EXPECT_EQ(assembler.target(), "/x?q=1");
  EXPECT_EQ(assembler.forwarded_for(), "203.0.113.9");
  EXPECT_EQ(assembler.real_ip(), "198.51.100.1");
  // The refusal reply closes the connection and carries an empty body.
  EXPECT_EQ(RefusalReply(413),
            "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

// A lone line end followed by a close is refused, yet started() stays false, so the caller can
// close without sending a reply.
TEST(RequestAssemblerTest, NothingBeforeTheEndIsNoRequest) {
  RequestAssembler assembler(kLimits);
  std::string in = "\r\n";
  EXPECT_EQ(assembler.Feed(&in, true), P::kRefused);
  EXPECT_FALSE(assembler.started());  // closed without an answer
}

}  // namespace
}  // namespace web::internal
