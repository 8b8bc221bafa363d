#include "web/request_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "web/kept_bodies.h"
#include "web/reply_writer.h"

namespace web::internal {
namespace {

using namespace std::string_literals;

const FramingLimits kLimits{.max_request_line_bytes = 64,
                            .max_header_line_bytes = 80,
                            .max_head_bytes = 256,
                            .max_body_bytes = 16};

std::string Hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof(text), "%zx", n);
  return text;
}

// A parsed request as one text: the request line, a line per field, an
// empty line, the body.
std::string Describe(const ParsedRequest& r) {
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
Outcome Parse(const std::string& input, size_t piece, bool closed,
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

void RunTable(const std::vector<Case>& cases) {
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

const std::string kPost = "POST /a HTTP/1.1\r\nHost: x\r\n";
const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";

TEST(RequestParserTest, FramingTable) {
  RunTable({
      {"no framing is an empty body", kPost + "\r\n", false, P::kComplete, 0,
       "POST /a HTTP/1.1\nHost: x\n\n"},
      {"content length", "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", false,
       P::kComplete, 0, "PUT /a HTTP/1.1\nHost: x\nContent-Length: 3\n\nabc"},
      {"same length twice", kPost + "Content-Length: 3\r\nContent-length: 3, 3\r\n\r\nabc", false,
       P::kComplete, 0,
       "POST /a HTTP/1.1\nHost: x\nContent-Length: 3\nContent-length: 3, 3\n\nabc"},
      {"leading zeros", kPost + "Content-Length: 003\r\nContent-Length: 3\r\n\r\nabc", false,
       P::kComplete, 0, "POST /a HTTP/1.1\nHost: x\nContent-Length: 003\nContent-Length: 3\n\nabc"},
      {"chunked, extensions and trailer",
       kPost + "Transfer-Encoding: Chunked\r\n\r\n2;x=1\r\nab\r\n1;y=\"a b\";z\r\nc\r\n0\r\nT: "
               "1\r\n\r\n",
       false, P::kComplete, 0, "POST /a HTTP/1.1\nHost: x\nTransfer-Encoding: Chunked\n\nabc"},
      {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", false, P::kComplete, 0,
       "GET /a HTTP/1.1\nHost: x\n\n"},
      {"empty lines before the request line", "\r\n\n\r\nGET /a HTTP/1.0\r\n\r\n", false,
       P::kComplete, 0, "GET /a HTTP/1.0\n\n"},
      {"blanks around values",
       "GET /a HTTP/1.1\r\nHost:x\r\nRange: \t bytes=0-1 \t\r\nX-Empty:\r\n\r\n", false,
       P::kComplete, 0, "GET /a HTTP/1.1\nHost: x\nRange: bytes=0-1\nX-Empty: \n\n"},
      {"body at the limit", kPost + "Content-Length: 16\r\n\r\n0123456789abcdef", false,
       P::kComplete, 0, "POST /a HTTP/1.1\nHost: x\nContent-Length: 16\n\n0123456789abcdef"},
      {"chunk size of 20 digits", kChunked + "00000000000000000002\r\nok\r\n0\r\n\r\n", false,
       P::kComplete, 0, "POST /a HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n\nok"},
      {"chunks at the limit", kChunked + "8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n", false,
       P::kComplete, 0,
       "POST /a HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n\n0123456789abcdef"},
      {"head still arriving", "GET /a HTTP/1.1\r\nHost:", false, P::kNeedMore, 0, ""},
      {"body still arriving", kPost + "Content-Length: 5\r\n\r\nab", false, P::kNeedMore, 0, ""},
      {"trailer still arriving", kChunked + "0\r\nT: 1\r\n", false, P::kNeedMore, 0, ""},
      {"head cut off", "GET /a HTTP/1.1\r\nHost:", true, P::kRefused, 400, ""},
      {"body cut off", kPost + "Content-Length: 5\r\n\r\nab", true, P::kRefused, 400, ""},
      {"chunked cut off", kChunked + "5\r\nab", true, P::kRefused, 400, ""},
      {"trailer cut off", kChunked + "0\r\nT: 1\r\n", true, P::kRefused, 400, ""},
      {"length not a number", kPost + "Content-Length: 1x\r\n\r\n", false, P::kRefused, 400, ""},
      {"negative length", kPost + "Content-Length: -1\r\n\r\n", false, P::kRefused, 400, ""},
      {"signed length", kPost + "Content-Length: +1\r\n\r\n", false, P::kRefused, 400, ""},
      {"empty length", kPost + "Content-Length: \r\n\r\n", false, P::kRefused, 400, ""},
      {"empty element in a length list", kPost + "Content-Length: 1,,1\r\n\r\n", false, P::kRefused,
       400, ""},
      {"different lengths", kPost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"length list that differs", kPost + "Content-Length: 1, 2\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"length and chunked", kPost + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, P::kRefused, 400, ""},
      {"chunked and length", kPost + "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
       false, P::kRefused, 400, ""},
      {"chunked in HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"other coding before chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n", false,
       P::kRefused, 501, ""},
      {"bad chunk size", kChunked + "q\r\n", false, P::kRefused, 400, ""},
      {"chunk data without line end", kChunked + "1\r\naXY", false, P::kRefused, 400, ""},
      {"length past the limit", kPost + "Content-Length: 17\r\n\r\n", false, P::kRefused, 413, ""},
      {"length past 64 bits", kPost + "Content-Length: 99999999999999999999999\r\n\r\n", false,
       P::kRefused, 413, ""},
      {"chunk past the limit", kChunked + "11\r\n", false, P::kRefused, 413, ""},
      {"chunks adding up past the limit", kChunked + "8\r\n01234567\r\n9\r\n", false, P::kRefused,
       413, ""},
      {"chunk size of many digits", kChunked + "00000000000000000000000100\r\n", false, P::kRefused,
       413, ""},
      {"chunk size past 64 bits", kChunked + "fffffffffffffffffffff\r\n", false, P::kRefused, 413,
       ""},
      {"target too long", "GET /" + std::string(70, 'a') + " HTTP/1.1\r\n\r\n", false, P::kRefused,
       414, ""},
      {"request line at the limit", "GET /" + std::string(50, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       false, P::kComplete, 0, "GET /" + std::string(50, 'a') + " HTTP/1.1\nHost: x\n\n"},
      {"request line past the limit", "GET /" + std::string(51, 'a') + " HTTP/1.1\r\n\r\n", false,
       P::kRefused, 414, ""},
      {"request line without end", "GET /" + std::string(200, 'a'), false, P::kRefused, 414, ""},
      // The length is the cause, whatever else is wrong in the line.
      {"malformed request line too long", "BREW /" + std::string(70, '\x01') + "\r\n\r\n", false,
       P::kRefused, 414, ""},
      {"header line at the limit",
       "GET /a HTTP/1.1\r\nHost: x\r\nX: " + std::string(77, 'b') + "\r\n\r\n", false, P::kComplete,
       0, "GET /a HTTP/1.1\nHost: x\nX: " + std::string(77, 'b') + "\n\n"},
      {"header line too long", "GET /a HTTP/1.1\r\nX: " + std::string(90, 'b') + "\r\n\r\n", false,
       P::kRefused, 431, ""},
      {"malformed header line too long",
       "GET /a HTTP/1.1\r\n " + std::string(90, '\0') + "\r\n\r\n", false, P::kRefused, 431, ""},
      {"head too long", "GET /a HTTP/1.1\r\n" + std::string(300, 'X'), false, P::kRefused, 431, ""},
      {"head too long in short lines",
       "GET /a HTTP/1.1\r\n" +
           [] {
             std::string h;
             for (int i = 0; i < 30; ++i) h += "X-" + std::to_string(i) + ": 1234\r\n";
             return h;
           }() +
           "\r\n",
       false, P::kRefused, 431, ""},
      {"unknown method", "BREW /a HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kRefused, 400, ""},
      {"unknown version", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n", false, P::kRefused, 400, ""},
      {"extra blank in request line", "GET  /a HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kRefused,
       400, ""},
      {"blank after the version", "GET /a HTTP/1.1 \r\nHost: x\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"header without colon", "GET /a HTTP/1.1\r\nHost\r\n\r\n", false, P::kRefused, 400, ""},
      {"blank before the colon", "GET /a HTTP/1.1\r\nHost : x\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"folded header", "GET /a HTTP/1.1\r\nHost: x\r\nA: 1\r\n  2\r\n\r\n", false, P::kRefused,
       400, ""},
  });
}

// What a proxy in front could read otherwise: each is refused.
TEST(RequestParserTest, SmugglingTable) {
  RunTable({
      // Chunk lines and chunk data end in CRLF, never in a bare LF.
      {"bare LF after a chunk size", kChunked + "5\nhello\r\n0\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"bare LF after chunk data", kChunked + "5\r\nhello\n0\r\n\r\n", false, P::kRefused, 400, ""},
      {"bare LFs throughout", kChunked + "5\nhello\n0\n\n", false, P::kRefused, 400, ""},
      {"bare LF after the last chunk", kChunked + "0\n\r\n", false, P::kRefused, 400, ""},
      {"bare LF ending the trailer", kChunked + "0\r\n\n", false, P::kRefused, 400, ""},
      {"bare LF in a trailer line", kChunked + "0\r\nT: 1\n\r\n", false, P::kRefused, 400, ""},
      {"bare CR in chunk size", kChunked + "5\rhello\r\n0\r\n\r\n", false, P::kRefused, 400, ""},
      // The trailer section is fields: a pipelined request is not swallowed.
      {"request in the trailer", kChunked + "0\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"trailer without colon", kChunked + "0\r\nT\r\n\r\n", false, P::kRefused, 400, ""},
      {"folded trailer", kChunked + "0\r\nT: 1\r\n 2\r\n\r\n", false, P::kRefused, 400, ""},
      {"NUL in a trailer", kChunked + "0\r\nT: a\0b\r\n\r\n"s, false, P::kRefused, 400, ""},
      {"trailer too long", kChunked + "0\r\nT: " + std::string(300, 't') + "\r\n\r\n", false,
       P::kRefused, 431, ""},
      // Field values: no bare CR, NUL or other control byte.
      {"bare CR in a value", kPost + "X-A: a\rContent-Length: 20\r\nContent-Length: 1\r\n\r\nz",
       false, P::kRefused, 400, ""},
      {"NUL in a value", kPost + "X-A: a\0b\r\n\r\n"s, false, P::kRefused, 400, ""},
      {"control byte in a value", kPost + "X-A: a\x01z\r\n\r\n", false, P::kRefused, 400, ""},
      {"DEL in a value", kPost + "X-A: a\x7fz\r\n\r\n", false, P::kRefused, 400, ""},
      {"NUL in a name", kPost + "X\0A: 1\r\n\r\n"s, false, P::kRefused, 400, ""},
      // Transfer-Encoding must end in chunked.
      {"coding list with no coding", kPost + "Transfer-Encoding: ,\r\nContent-Length: 1\r\n\r\nz",
       false, P::kRefused, 400, ""},
      {"coding list with no coding, no length", kPost + "Transfer-Encoding: ,\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"empty coding", kPost + "Transfer-Encoding:\r\n\r\n", false, P::kRefused, 400, ""},
      {"chunked not last", kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n", false, P::kRefused,
       501, ""},
      {"unknown coding", kPost + "Transfer-Encoding: gzip\r\n\r\n", false, P::kRefused, 501, ""},
      {"identity before chunked", kPost + "Transfer-Encoding: identity, chunked\r\n\r\n", false,
       P::kRefused, 501, ""},
      {"chunked twice in a list", kPost + "Transfer-Encoding: chunked, chunked\r\n\r\n", false,
       P::kRefused, 501, ""},
      {"two coding fields",
       kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       P::kRefused, 501, ""},
      {"two coding fields, gzip last",
       kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", false, P::kRefused,
       501, ""},
      // Chunk sizes and extensions.
      {"blank before a chunk size", kChunked + " 5\r\nhello\r\n0\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"tab before a chunk size", kChunked + "\t5\r\nhello\r\n0\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"blank after a chunk size", kChunked + "5 \r\nhello\r\n0\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"blank between size and extension", kChunked + "5 ;a=b\r\nhello\r\n0\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"chunk size of 21 digits", kChunked + "000000000000000000005\r\nhello\r\n0\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"last chunk of 21 digits", kChunked + "000000000000000000000\r\n\r\n", false, P::kRefused,
       400, ""},
      {"empty chunk size", kChunked + "\r\nhello\r\n0\r\n\r\n", false, P::kRefused, 400, ""},
      {"signed chunk size", kChunked + "+5\r\nhello\r\n0\r\n\r\n", false, P::kRefused, 400, ""},
      {"extension without a name", kChunked + "5;\r\nhello\r\n0\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"two semicolons", kChunked + "5;;\r\nhello\r\n0\r\n\r\n", false, P::kRefused, 400, ""},
      {"NUL in an extension", kChunked + "5;\0\r\nhello\r\n0\r\n\r\n"s, false, P::kRefused, 400,
       ""},
      {"control byte in a quoted extension", kChunked + "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n", false,
       P::kRefused, 400, ""},
      // Beast asks for more bytes inside an unterminated quoted value.
      {"unterminated quoted extension", kChunked + "5;q=\"x\r\nhello\r\n0\r\n\r\n", false,
       P::kRefused, 400, ""},
      // Found by the fuzz target: Beast, waiting for the closing quote, had
      // the line taken for the last chunk, and its data for a trailer.
      {"unterminated quoted extension, a quote in the data",
       kChunked + "5;q=\"x\r\nab\"cd\r\nX: " + std::string(300, 'a') + "\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"unterminated quoted extension, last chunk", kChunked + "0;q=\"x\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"quoted extension with a quoted pair",
       kChunked + "5;q=\"a\\\"b\"\r\nhello\r\n0;r=\"c\\\"d\"\r\n\r\n", false, P::kComplete, 0,
       "POST /a HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n\nhello"},
      {"extension value missing", kChunked + "5;a=\r\nhello\r\n0\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"bad extension on the last chunk", kChunked + "0;;\r\n\r\n", false, P::kRefused, 400, ""},
      {"chunk line too long", kChunked + "5;a=" + std::string(5000, 'b') + "\r\nhello\r\n", false,
       P::kRefused, 400, ""},
      {"chunk data longer than its size", kChunked + "2\r\nabc\r\n0\r\n\r\n", false, P::kRefused,
       400, ""},
      // Host: exactly one in HTTP/1.1, at most one in HTTP/1.0.
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n\r\n", false, P::kRefused, 400, ""},
      {"two Host fields", "GET /a HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"HTTP/1.0 with two Host fields", "GET /a HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", false, P::kComplete, 0,
       "GET /a HTTP/1.0\n\n"},
      // The target: control bytes and DEL refused, raw UTF-8 kept.
      {"bare CR in the target", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"tab in the target", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kRefused, 400, ""},
      {"DEL in the target", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kRefused, 400, ""},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kRefused,
       400, ""},
      {"NUL in the target", "GET /a\0 HTTP/1.1\r\nHost: x\r\n\r\n"s, false, P::kRefused, 400, ""},
      {"raw UTF-8 in the target", "GET /caf\xc3\xa9?q=\xe2\x82\xac HTTP/1.1\r\nHost: x\r\n\r\n",
       false, P::kComplete, 0, "GET /caf\xc3\xa9?q=\xe2\x82\xac HTTP/1.1\nHost: x\n\n"},
      {"raw UTF-8 in a value", "GET /a HTTP/1.1\r\nHost: x\r\nX-N: caf\xc3\xa9\r\n\r\n", false,
       P::kComplete, 0, "GET /a HTTP/1.1\nHost: x\nX-N: caf\xc3\xa9\n\n"},
      // Absolute form: routed on its path.
      {"absolute form", "GET http://127.0.0.1:3000/repos?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", false,
       P::kComplete, 0, "GET /repos?x=1 HTTP/1.1\nHost: x\n\n"},
      {"absolute form without a path", "GET HTTPS://h?q HTTP/1.1\r\nHost: h\r\n\r\n", false,
       P::kComplete, 0, "GET /?q HTTP/1.1\nHost: h\n\n"},
      {"absolute form, host only", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n", false, P::kComplete,
       0, "GET / HTTP/1.1\nHost: h\n\n"},
      {"absolute form without a host", "GET http:///repos HTTP/1.1\r\nHost: h\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", false, P::kComplete, 0,
       "OPTIONS * HTTP/1.1\nHost: h\n\n"},
      // Before the request line: empty lines only.
      {"bare CR before the request line", "\rGET /a HTTP/1.1\r\nHost: x\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"blank before the request line", " GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kRefused,
       400, ""},
      // A Connection field Beast cannot read as a list of tokens.
      {"connection not a token list", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: a b\r\n\r\n",
       false, P::kRefused, 400, ""},
  });
}

// What RFC 9112 lets a server accept, and this one does.
TEST(RequestParserTest, LeniencyTable) {
  RunTable({
      {"bare LF ending the request line", "GET /a HTTP/1.1\nHost: x\r\n\r\n", false, P::kComplete,
       0, "GET /a HTTP/1.1\nHost: x\n\n"},
      {"bare LF ending field lines and the head", kPost + "Content-Length: 2\n\nok", false,
       P::kComplete, 0, "POST /a HTTP/1.1\nHost: x\nContent-Length: 2\n\nok"},
      {"equal length list", kPost + "Content-Length: 2, 2\r\n\r\nok", false, P::kComplete, 0,
       "POST /a HTTP/1.1\nHost: x\nContent-Length: 2, 2\n\nok"},
      {"empty elements around chunked",
       kPost + "Transfer-Encoding: , chunked,\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, P::kComplete, 0,
       "POST /a HTTP/1.1\nHost: x\nTransfer-Encoding: , chunked,\n\nok"},
      {"empty coding field before chunked",
       kPost + "Transfer-Encoding: ,\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       false, P::kComplete, 0,
       "POST /a HTTP/1.1\nHost: x\nTransfer-Encoding: ,\nTransfer-Encoding: chunked\n\nok"},
      {"leading CRLF", "\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kComplete, 0,
       "GET /a HTTP/1.1\nHost: x\n\n"},
      {"empty elements in Connection", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: , close,\r\n\r\n",
       false, P::kComplete, 0, "GET /a HTTP/1.1\nHost: x\nConnection: , close,\n\n"},
      {"obs-text in a value", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: \xff\x80\r\n\r\n", false,
       P::kComplete, 0, "GET /a HTTP/1.1\nHost: x\nX-A: \xff\x80\n\n"},
  });
}

TEST(RequestParserTest, KeepAliveFollowsVersionAndConnection) {
  struct Case {
    std::string head;
    bool keep_alive;
  };
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, Close\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: TE\r\nConnection: close\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: closed\r\n\r\n", true},
      {"GET /a HTTP/1.0\r\n\r\n", false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /a HTTP/1.0\r\nConnection: KEEP-ALIVE, TE\r\n\r\n", true},
      {"GET /a HTTP/1.0\r\nConnection: TE\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const Outcome out = Parse(c.head, 0, false);
    ASSERT_EQ(out.progress, P::kComplete);
    EXPECT_EQ(out.keep_alive, c.keep_alive);
  }
}

// Beast's own default limits (8 KiB of head, 1 MiB of body) give way to ours.
TEST(RequestParserTest, OurLimitsReplaceBeastsDefaults) {
  const FramingLimits large{.max_request_line_bytes = 8190,
                            .max_header_line_bytes = 8190,
                            .max_head_bytes = 64 * 1024,
                            .max_body_bytes = 3 * 1024 * 1024};
  std::string head = "POST /a HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 6; ++i)
    head += "X-" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
  const std::string body(2 * 1024 * 1024 + 5, 'b');
  for (const std::string& framing :
       {"Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        "Transfer-Encoding: chunked\r\n\r\n" + [&] {
          std::string chunks;
          for (size_t at = 0; at < body.size(); at += 100000) {
            const std::string part = body.substr(at, 100000);
            chunks += Hex(part.size()) + "\r\n" + part + "\r\n";
          }
          return chunks + "0\r\n\r\n";
        }()}) {
    for (size_t piece : {size_t{0}, size_t{4096}}) {
      const Outcome out = Parse(head + framing, piece, false, large);
      ASSERT_EQ(out.progress, P::kComplete) << out.status;
      EXPECT_EQ(out.request.size() - out.request.rfind("\n\n") - 2, body.size());
    }
  }
  // And ours hold: a byte more of body is refused.
  const Outcome over =
      Parse(head + "Content-Length: " + std::to_string(3 * 1024 * 1024 + 1) + "\r\n\r\n", 0, false,
            large);
  EXPECT_EQ(over.status, 413);
}

// A body of a million one-byte chunks decodes whole, and so does one of a
// single chunk, both fed in the pieces a socket delivers.
TEST(RequestParserTest, TinyChunksDecodeWhole) {
  const FramingLimits limits{.max_request_line_bytes = 8190,
                             .max_header_line_bytes = 8190,
                             .max_head_bytes = 64 * 1024,
                             .max_body_bytes = 1024 * 1024};
  std::string body(1024 * 1024, ' ');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  std::string tiny = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  tiny.reserve(tiny.size() + body.size() * 6 + 5);
  for (char c : body) {
    tiny += "1\r\n";
    tiny += c;
    tiny += "\r\n";
  }
  tiny += "0\r\n\r\n";
  const Outcome out = Parse(tiny, 64 * 1024, false, limits);
  ASSERT_EQ(out.progress, P::kComplete) << out.status;
  EXPECT_TRUE(out.request.substr(out.request.rfind("\n\n") + 2) == body);
  EXPECT_EQ(out.rest, "");
}

// The limits of the tables of chunks below: a body limit past what the
// decoder gathers at a time.
const FramingLimits kChunkTableLimits{.max_request_line_bytes = 64,
                                      .max_header_line_bytes = 80,
                                      .max_head_bytes = 256,
                                      .max_body_bytes = 64 * 1024};

// Parses the chunked request `input` fed in each of `pieces`: refused with
// `status`, or (0) complete with `body` and nothing left over.
void ExpectChunked(const std::string& name, const std::string& input,
                   std::initializer_list<size_t> pieces, int status, const std::string& body) {
  for (size_t piece : pieces) {
    SCOPED_TRACE(name + " in pieces of " + std::to_string(piece));
    const Outcome out = Parse(input, piece, false, kChunkTableLimits);
    EXPECT_EQ(out.status, status);
    if (status != 0) continue;
    ASSERT_EQ(out.progress, P::kComplete);
    EXPECT_TRUE(out.request.substr(out.request.rfind("\n\n") + 2) == body);
    EXPECT_EQ(out.rest, "");
  }
}

// Chunks of every size and spelling, one after the other, decode to the
// same body however the bytes are split: runs of tiny chunks longer than
// what the decoder gathers at a time, chunks around that size, sizes in
// capitals, and chunks it leaves to the general checks (extensions, leading
// zeros) between them. The limit holds at the same byte.
TEST(RequestParserTest, ChunksOfEverySizeDecodeTheSameHoweverSplit) {
  // A chunk: its size line as sent (without CRLF), its data's length and,
  // when not empty, the data sent in place of letters (which may then be
  // longer or shorter than the size says).
  struct Chunk {
    std::string line;
    size_t size;
    std::string data = {};
  };
  const auto run = [](std::string line, size_t size, size_t count) {
    return std::vector<Chunk>(count, Chunk{std::move(line), size});
  };
  const auto join = [](std::vector<std::vector<Chunk>> parts) {
    std::vector<Chunk> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct SizesCase {
    std::string name;
    std::vector<Chunk> chunks;
    int status;  // 0 when the request is complete
  };
  const std::vector<SizesCase> cases = {
      {"one-byte chunks past what is gathered at a time", run("1", 1, 9000), 0},
      {"around what is gathered at a time",
       join({run("1", 1, 3),
             {{"ffd", 4093}, {"1", 1}, {"1000", 4096}, {"1001", 4097}},
             run("2", 2, 2100),
             {{"fff", 4095}}}),
       0},
      {"sizes in capitals and in both cases",
       {{"A", 10}, {"1a", 26}, {"1B", 27}, {"fF", 255}, {"Ff", 255}},
       0},
      {"the general checks between tiny chunks",
       join({run("1", 1, 100),
             {{"1;a=b", 1}, {"01", 1}, {"3;q=\"x\"", 3}},
             run("1", 1, 100),
             {{"0000000000000010", 16}},
             run("1", 1, 5)}),
       0},
      {"tiny chunks to the limit", run("1", 1, 64 * 1024), 0},
      {"tiny chunks past the limit", run("1", 1, 64 * 1024 + 1), 413},
      {"a larger chunk past the limit after tiny ones",
       join({run("1", 1, 60 * 1024), {{"1001", 4097}}}), 413},
      {"data without its CRLF after tiny chunks", join({run("1", 1, 5000), {{"1", 2}}}), 400},
      {"tiny chunks of every one-digit size",
       join({run("1", 1, 300), run("2", 2, 300), run("3", 3, 300), run("4", 4, 300),
             run("5", 5, 300), run("6", 6, 300), run("7", 7, 300), run("8", 8, 300),
             run("9", 9, 300), run("a", 10, 300), run("B", 11, 300), run("c", 12, 300),
             run("D", 13, 300), run("e", 14, 300), run("F", 15, 300), run("1", 1, 300)}),
       0},
      {"tiny chunks whose data looks like chunk lines",
       join({run("1", 1, 1000),
             run("5", 5, 500),
             {{"5", 5, "\r\n1\r\n"}, {"3", 3, "\r\n0"}, {"2", 2, "\r\n"}},
             run("1", 1, 1000),
             {{"7", 7, "1\r\nX\r\n1"}, {"1", 1, "\r"}, {"1", 1, "\n"}}}),
       0},
      {"tiny chunks of fifteen bytes to the limit", join({run("f", 15, 4369), {{"1", 1}}}), 0},
      {"tiny chunks of fifteen bytes past the limit", join({run("f", 15, 4369), {{"2", 2}}}), 413},
      {"a tiny chunk too long for its size after others",
       join({run("3", 3, 3000), {{"5", 5, "abcdef"}}}), 400},
      {"a tiny chunk too short for its size after others",
       join({run("3", 3, 3000), {{"5", 5, "abcd"}}, run("3", 3, 10)}), 400},
      {"other chunks after tiny ones",
       join({run("1", 1, 3000),
             {{"10", 16}, {"f;x", 15}, {"0f", 15}, {"F", 15}, {"ab", 171}},
             run("e", 14, 1000)}),
       0},
  };
  for (const SizesCase& c : cases) {
    std::string input = kChunked;
    std::string body;
    for (const Chunk& chunk : c.chunks) {
      std::string data(chunk.size, ' ');
      for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + (body.size() + i) % 26);
      }
      if (!chunk.data.empty()) data = chunk.data;
      input += chunk.line + "\r\n" + data + "\r\n";
      body += data;
    }
    input += "0\r\n\r\n";
    ExpectChunked(c.name, input, {0, 1, 7, 19, 20, 21, 4096, 64 * 1024}, c.status, body);
  }
}

// One-byte chunks as sent: "1 CRLF <byte> CRLF" for each byte of `data`.
std::string OneByteChunks(std::string_view data) {
  std::string chunks;
  for (char c : data) chunks += "1\r\n"s + c + "\r\n";
  return chunks;
}

std::string Letters(size_t n, size_t from = 0) {
  std::string text(n, ' ');
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (from + i) % 26);
  return text;
}

// One-byte chunks are read several at a time: a run broken by another
// chunk, or reaching the limit, at each place in such a group, and data
// bytes that look like the lines around them, decode the same however the
// bytes are split.
TEST(RequestParserTest, OneByteRunsBreakAndReachTheLimitAtEveryPlace) {
  struct RunCase {
    std::string name;
    std::string chunks;  // the body as sent, before its last chunk
    int status;          // 0 when the request is complete
    std::string body;
  };
  std::vector<RunCase> cases = {
      {"data that looks like the lines",
       OneByteChunks(Letters(40) + std::string(100, '\r') + "\r\n1\r\n0\r\n1\r\n\r\n"), 0,
       Letters(40) + std::string(100, '\r') + "\r\n1\r\n0\r\n1\r\n\r\n"},
  };
  // 40 to 57 chunks before: each place in a pair of groups of eight.
  for (size_t at = 0; at < 18; ++at) {
    const std::string place = " after " + std::to_string(40 + at) + " one-byte chunks";
    const std::string before = Letters(40 + at);
    const std::string after = Letters(40, 7);
    for (const auto& [chunk, data, status] : std::vector<std::tuple<std::string, std::string, int>>{
             {"2\r\nAB\r\n", "AB", 0},
             {"f\r\n" + Letters(15, 3) + "\r\n", Letters(15, 3), 0},
             {"1;x\r\nA\r\n", "A", 0},
             {"01\r\nA\r\n", "A", 0},
             {"1\r\nAB\r\n", "", 400},
             {"1\r\nA\n", "", 400},
         }) {
      cases.push_back({"a chunk " + testing::PrintToString(chunk) + place,
                       OneByteChunks(before) + chunk + OneByteChunks(after), status,
                       before + data + after});
    }
    // Chunks of three bytes put the limit at each place in the groups.
    const std::string threes = "3\r\nxyz\r\n";
    std::string lead;
    for (size_t i = 0; i < at; ++i) lead += threes;
    const std::string full = Letters(64 * 1024 - 3 * at);
    std::string xyz;
    for (size_t i = 0; i < at; ++i) xyz += "xyz";
    cases.push_back(
        {"one-byte chunks to the limit" + place, lead + OneByteChunks(full), 0, xyz + full});
    cases.push_back(
        {"one-byte chunks past the limit" + place, lead + OneByteChunks(full + "!"), 413, ""});
  }
  {
    for (const RunCase& c : cases) {
      ExpectChunked(c.name, kChunked + c.chunks + "0\r\n\r\n", {0, 1, 7, 48, 4096}, c.status,
                    c.body);
    }
  }
}

// A run of one-byte chunks with one byte changed, at each place in the
// six bytes of a chunk and in the groups the run is read in: a changed data
// byte is taken, any other change refused, the same whole as one byte at a
// time. And the run cut by the end of a receive at each of those places
// decodes the same.
TEST(RequestParserTest, OneByteChunksHoldTheirShapeAtEveryByte) {
  FramingLimits limits = kLimits;
  limits.max_body_bytes = 1024;
  const std::string body = Letters(300);
  const std::string input = kChunked + OneByteChunks(body) + "0\r\n\r\n";
  // 32 chunks from the middle of the run: twice each place in a pair of
  // groups of eight.
  const size_t from = kChunked.size() + 6 * 150;
  {
    for (size_t at = from; at < from + 6 * 32; ++at) {
      for (char changed : {'2', '\r', '\n', 'Q'}) {
        if (input[at] == changed) continue;
        std::string bad = input;
        bad[at] = changed;
        const bool data = (at - kChunked.size()) % 6 == 3;
        std::string bad_body = body;
        if (data) bad_body[(at - kChunked.size()) / 6] = changed;
        for (size_t piece : {size_t{0}, size_t{1}, size_t{5}, size_t{64}}) {
          SCOPED_TRACE(testing::PrintToString(changed) + " at " + std::to_string(at) +
                       " in pieces of " + std::to_string(piece));
          const Outcome out = Parse(bad, piece, false, limits);
          EXPECT_EQ(out.status, data ? 0 : 400);
          if (data) {
            EXPECT_EQ(out.request.substr(out.request.rfind("\n\n") + 2), bad_body);
          }
        }
      }
    }
    for (size_t cut = from; cut < from + 6 * 32; ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      RequestParser parser(limits);
      size_t used = 0;
      ASSERT_EQ(parser.Feed(std::string_view(input).substr(0, cut), &used, false), P::kNeedMore);
      EXPECT_EQ(used, cut);
      ASSERT_EQ(parser.Feed(std::string_view(input).substr(cut), &used, false), P::kComplete);
      EXPECT_EQ(used, input.size() - cut);
      EXPECT_EQ(parser.TakeRequest().body, body);
    }
  }
}

// A body may be decoded into the room of one kept from an earlier request
// (ReuseBody): it holds its own bytes only, whichever way it came, and a
// small one leaves with room of its size.
TEST(RequestParserTest, BodiesInKeptRoomHoldOnlyTheirOwnBytes) {
  const FramingLimits limits{.max_request_line_bytes = 64,
                             .max_header_line_bytes = 80,
                             .max_head_bytes = 256,
                             .max_body_bytes = 1024 * 1024};
  struct RoomCase {
    std::string name;
    std::string input;
    int status;
    std::string body;
  };
  const std::string large = Letters(300 * 1024);
  const std::vector<RoomCase> cases = {
      {"one-byte chunks", kChunked + OneByteChunks(large.substr(0, 100 * 1024)) + "0\r\n\r\n", 0,
       large.substr(0, 100 * 1024)},
      {"a chunk still arriving after others",
       kChunked + "3\r\nabc\r\n" + Hex(large.size()) + "\r\n" + large + "\r\n0\r\n\r\n", 0,
       "abc" + large},
      {"a length", kPost + "Content-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
       0, large},
      {"a small body", kChunked + "64\r\n" + large.substr(0, 100) + "\r\n0\r\n\r\n", 0,
       large.substr(0, 100)},
      {"one-byte chunks past the limit",
       kChunked + OneByteChunks(Letters(1024 * 1024 + 1)) + "0\r\n\r\n", 413, ""},
  };
  for (const RoomCase& c : cases) {
    for (size_t piece : {size_t{0}, size_t{4096}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      // Kept room whose bytes are not the body's.
      ReuseBody(std::string(limits.max_body_bytes, '#'));
      const Outcome out = Parse(c.input, piece, false, limits);
      EXPECT_EQ(out.status, c.status);
      if (c.status != 0) continue;
      EXPECT_TRUE(out.request.substr(out.request.rfind("\n\n") + 2) == c.body);
    }
  }
  // A small body gives the kept room back and leaves with room of its size.
  RequestParser parser(limits);
  size_t used = 0;
  ReuseBody(std::string(limits.max_body_bytes, '#'));
  ASSERT_EQ(parser.Feed(cases[3].input, &used, false), P::kComplete);
  EXPECT_LT(parser.TakeRequest().body.capacity(), 64u * 1024);
}

// A receive that ends inside the line of a data chunk leaves nothing for
// the caller to keep: the line's start is taken and held, and the chunk
// decodes the same once the rest arrives.
TEST(RequestParserTest, ADataChunkLineCutByAReceiveIsTaken) {
  struct CutCase {
    std::string cut;   // the bytes of the first receive past "1\r\nX"
    std::string rest;  // what comes next, to the end of the body
    std::string body;
  };
  const std::vector<CutCase> cases = {
      {"\r", "\n2\r\nab\r\n0\r\n\r\n", "Xab"},
      {"\r\n", "2\r\nab\r\n0\r\n\r\n", "Xab"},
      {"\r\n2", "\r\nab\r\n0\r\n\r\n", "Xab"},
      {"\r\n2\r", "\nab\r\n0\r\n\r\n", "Xab"},
      {"\r\n1", "0\r\n0123456789abcdef\r\n0\r\n\r\n", "X0123456789abcdef"},
      {"\r\n1", ";a=b\r\nc\r\n0\r\n\r\n", "Xc"},
      {"\r\nFf", "\r\n" + std::string(255, 'y') + "\r\n0\r\n\r\n", "X" + std::string(255, 'y')},
  };
  FramingLimits limits = kLimits;
  limits.max_body_bytes = 1024;
  for (const CutCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cut));
    RequestParser parser(limits);
    const std::string first = kChunked + "1\r\nX" + c.cut;
    size_t used = 0;
    ASSERT_EQ(parser.Feed(first, &used, false), P::kNeedMore);
    EXPECT_EQ(used, first.size());
    ASSERT_EQ(parser.Feed(c.rest, &used, false), P::kComplete);
    EXPECT_EQ(used, c.rest.size());
    EXPECT_EQ(parser.TakeRequest().body, c.body);
  }
  // Cut inside a line that is refused once whole, the status is the one the
  // whole line gets.
  for (const auto& [cut, rest, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"\r", "X", 400},
           {"\r\n1", "\rX\r\n", 400},
           {"\r\n1", "1\r\n", 413},
           {"\r\n1", " \r\n", 400},
       }) {
    SCOPED_TRACE(testing::PrintToString(cut + rest));
    RequestParser parser(kLimits);
    const std::string first = kChunked + "1\r\nX" + cut;
    size_t used = 0;
    ASSERT_EQ(parser.Feed(first, &used, false), P::kNeedMore);
    EXPECT_EQ(parser.Feed(rest, &used, false), P::kRefused);
    EXPECT_EQ(parser.refusal_status(), status);
    EXPECT_EQ(Parse(first + rest, 0, false).status, status);
  }
}

TEST(RequestParserTest, WhatFollowsARequestStaysForTheNext) {
  const std::string second = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string& first :
       {kPost + "Content-Length: 2\r\n\r\nok", kChunked + "2\r\nok\r\n0\r\nT: 1\r\n\r\n",
        std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    SCOPED_TRACE(first);
    RequestParser parser(kLimits);
    const std::string in = first + second;
    size_t used = 0;
    ASSERT_EQ(parser.Feed(in, &used, false), P::kComplete);
    EXPECT_EQ(in.substr(used), second);
    EXPECT_EQ(parser.TakeRequest().body, first.find("ok") == std::string::npos ? "" : "ok");
    // The same parser reads the next request.
    EXPECT_FALSE(parser.started());
    size_t next = 0;
    ASSERT_EQ(parser.Feed(std::string_view(in).substr(used), &next, false), P::kComplete);
    EXPECT_EQ(next, second.size());
    EXPECT_EQ(Describe(parser.TakeRequest()), "GET /b HTTP/1.1\nHost: x\n\n");
  }
}

TEST(RequestParserTest, ContinueIsAskedOnlyWhileTheBodyIsToCome) {
  struct Case {
    std::string input;
    bool continue_sent;
  };
  const std::vector<Case> cases = {
      {kPost + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n", true},
      {kPost + "Transfer-Encoding: chunked\r\nExpect: 100-Continue\r\n\r\n", true},
      // The body came with the head.
      {kPost + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\nok", false},
      // Nothing to send.
      {kPost + "Expect: 100-continue\r\n\r\n", false},
      // Refused at once instead.
      {kPost + "Content-Length: 99\r\nExpect: 100-continue\r\n\r\n", false},
      {"POST /a HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Outcome out = Parse(c.input, 0, false);
    EXPECT_EQ(out.continue_sent, c.continue_sent);
  }
}

TEST(RequestParserTest, RefusalsKnowTheRequestForTheLog) {
  RequestParser parser(kLimits);
  const std::string in =
      "POST /x?q=1 HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9\r\n"
      "X-Real-IP: 198.51.100.1\r\nX-Real-IP: 192.0.2.1\r\nContent-Length: 999\r\n\r\n";
  size_t used = 0;
  EXPECT_EQ(parser.Feed(in, &used, false), P::kRefused);
  EXPECT_EQ(parser.refusal_status(), 413);
  EXPECT_TRUE(parser.started());
  EXPECT_EQ(parser.method(), "POST");
  EXPECT_EQ(parser.target(), "/x?q=1");
  EXPECT_EQ(parser.forwarded_for(), "203.0.113.9");
  EXPECT_EQ(parser.real_ip(), "198.51.100.1");
  // Refused stays refused.
  EXPECT_EQ(parser.Feed("GET / HTTP/1.1\r\n\r\n", &used, false), P::kRefused);
  EXPECT_EQ(used, 0u);
}

// A refusal for a limit names the method and target of a request line
// that fully arrived before it, and the forwarding fields of the field
// lines that did; nothing of a line still arriving.
TEST(RequestParserTest, RefusalsForALimitKnowTheLinesBeforeThem) {
  const std::string long_field = "X-A: " + std::string(90, 'b') + "\r\n";
  const std::string short_fields = [] {
    std::string h;
    for (int i = 0; i < 30; ++i) h += "X-" + std::to_string(i) + ": 1234\r\n";
    return h;
  }();
  const struct {
    std::string name;
    std::string input;
    int status;
    std::string method, target, forwarded_for, real_ip;
    // Known only when the request line arrives with its end at once: fed in
    // smaller pieces, its length is refused before its end.
    bool whole_only;
  } cases[] = {
      {"header line too long",
       "GET /json?x=1 HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9\r\n"
       "X-Real-IP: 198.51.100.1\r\n" +
           long_field + "\r\n",
       431, "GET", "/json?x=1", "203.0.113.9", "198.51.100.1", false},
      {"fields after the long line are not read",
       "POST /a HTTP/1.1\r\n" + long_field + "X-Forwarded-For: 192.0.2.7\r\n\r\n", 431, "POST",
       "/a", "", "", false},
      {"first of each field, blanks and case aside",
       "GET /a HTTP/1.1\r\nx-forwarded-for: \t 203.0.113.9 \t\r\nX-REAL-IP:198.51.100.1\r\n"
       "X-Forwarded-For: 192.0.2.7\r\nX-Real-IP: 192.0.2.8\r\n" +
           long_field,
       431, "GET", "/a", "203.0.113.9", "198.51.100.1", false},
      {"head too long in short lines",
       "GET /a HTTP/1.1\r\nX-Real-IP: 198.51.100.1\r\n" + short_fields + "\r\n", 431, "GET", "/a",
       "", "198.51.100.1", false},
      {"head too long in one line", "GET /a HTTP/1.1\r\n" + std::string(300, 'X'), 431, "GET", "/a",
       "", "", false},
      {"target as received", "GET http://h:3000/r?x HTTP/1.1\r\n" + long_field, 431, "GET",
       "http://h:3000/r?x", "", "", false},
      {"request line of another form", "GET  /a HTTP/1.1\r\n" + long_field, 431, "", "", "", "",
       false},
      {"request line too long", "GET /" + std::string(70, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       414, "GET", "/" + std::string(70, 'a'), "", "", true},
      {"request line too long without end", "GET /" + std::string(200, 'a'), 414, "", "", "", "",
       false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Outcome out = Parse(c.input, piece, false);
      EXPECT_EQ(out.progress, P::kRefused);
      EXPECT_EQ(out.status, c.status);
      const bool known = piece == 0 || !c.whole_only;
      EXPECT_EQ(out.method, known ? c.method : "");
      EXPECT_EQ(out.target, known ? c.target : "");
      EXPECT_EQ(out.forwarded_for, c.forwarded_for);
      EXPECT_EQ(out.real_ip, c.real_ip);
    }
  }
}

TEST(RequestParserTest, NothingBeforeTheEndIsNoRequest) {
  for (const std::string& in : {std::string("\r\n"), std::string("\r"), std::string("")}) {
    RequestParser parser(kLimits);
    size_t used = 0;
    EXPECT_EQ(parser.Feed(in, &used, true), P::kRefused);
    EXPECT_FALSE(parser.started());  // closed without an answer
  }
  // A CR alone may still become an empty line.
  RequestParser parser(kLimits);
  size_t used = 0;
  EXPECT_EQ(parser.Feed("\r", &used, false), P::kNeedMore);
  EXPECT_FALSE(parser.started());
  EXPECT_EQ(used, 0u);
}

}  // namespace
}  // namespace web::internal
