/*
 * Feeds whole requests through RequestParser and compares WriteEngineRequest's text byte for byte.
 * The second test checks that renaming alone can trip the line limit.
 */
#include "web/engine_request.h"

#include <gtest/gtest.h>

#include <string>

namespace web::internal {
namespace {

// The limits are small so that one long header line crosses max_header_line_bytes while staying
// inside max_head_bytes.
const FramingLimits kLimits{.max_request_line_bytes = 64,
                            .max_header_line_bytes = 80,
                            .max_head_bytes = 256,
                            .max_body_bytes = 16};

// The engine's text of what the parser made of `input`.
std::string EngineText(const std::string& input, int* status) {
  RequestParser parser(kLimits);
  size_t used = 0;
  EXPECT_EQ(parser.Feed(input, &used, false), RequestParser::Progress::kComplete) << input;
  std::string out;
  *status = WriteEngineRequest(parser.TakeRequest(), kLimits, &out);
  return out;
}

TEST(EngineRequestTest, FramingIsRewrittenAndShieldedNamesRenamed) {
  struct Case {
    std::string input;
    std::string text;
  };
  // The cases cover a missing body getting "Content-Length: 0", a chunked body decoded with its
  // chunk extension and trailer dropped, bare LF lines and duplicate Content-Length normalised,
  // shielded names renamed, a field arriving already under a renamed name written under another
  // name, and an absolute-form target reduced to origin form.
  const std::vector<Case> cases = {
      {"POST /a HTTP/1.1\r\nHost: x\r\n\r\n",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2;x=1\r\nab\r\n1\r\nc\r\n"
       "0\r\nT: 1\r\n\r\n",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
      {"PUT /a HTTP/1.0\nContent-Length: 3\nContent-length: 3, 3\n\nabc",
       "PUT /a HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"},
      {"GET /a HTTP/1.1\r\nHost: x\r\nrange: bytes=0-1\r\nAccept-Encoding: gzip\r\n"
       "X-Discshelf-Shielded-Range: z\r\nContent-Type: application/json\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: x\r\nX-Discshelf-Shielded-Range: bytes=0-1\r\n"
       "X-Discshelf-Shielded-Accept-Encoding: gzip\r\nX-Discshelf-Ignored: z\r\n"
       "X-Discshelf-Shielded-Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
      // The expectation was answered already; another one passes.
      {"POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"},
      {"GET /a HTTP/1.1\r\nHost: x\r\nExpect: other\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: x\r\nExpect: other\r\nContent-Length: 0\r\n\r\n"},
      {"GET http://h:1/repos?x HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /repos?x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    int status = -1;
    EXPECT_EQ(EngineText(c.input, &status), c.text);
    EXPECT_EQ(status, 0);
  }
}

// The Range line is 7 + 70 = 77 bytes but longer than 80 under its renamed name, so 431. X-Range
// is not renamed and passes unchecked.
TEST(EngineRequestTest, RenamedLinesKeepTheEnginesLimits) {
  int status = 0;
  // 77 bytes as sent, past 80 once renamed.
  EngineText("GET /a HTTP/1.1\r\nHost: x\r\nRange: " + std::string(70, 'b') + "\r\n\r\n", &status);
  EXPECT_EQ(status, 431);
  EngineText("GET /a HTTP/1.1\r\nHost: x\r\nX-Range: " + std::string(70, 'b') + "\r\n\r\n",
             &status);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace web::internal
