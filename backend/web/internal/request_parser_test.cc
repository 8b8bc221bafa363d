/*
 * Tests RequestParser, which reads HTTP/1 requests from bytes fed to it and either completes a
 * request, asks for more input, or refuses with a status code. Most cases are rows passed to
 * RunTable. The rest call Parse, whose Outcome carries the progress, status, described request,
 * keep-alive and 100-continue flags, and the logged method, target and forwarding fields. A few
 * drive a RequestParser directly through Feed, TakeRequest and its accessors. A described request
 * is the request line, then each field with surrounding blanks trimmed, then the body, joined by
 * line feeds. Limits come from kLimits unless a FramingLimits is passed.
 */
#include "web/internal/request_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "web/internal/reply_writer.h"
#include "web/internal/testing/parse_request.h"

namespace web::internal {
namespace {

using namespace std::string_literals;
using namespace parse_testing;

// Each row gives a name, the input, whether the peer has closed after it, the expected progress,
// the refusal status (0 when none) and the described request (empty unless complete). The cut-off
// rows repeat inputs from the still-arriving rows: with the peer open they need more input, and
// once it has closed they are refused with 400. The limit rows fix kLimits: a body of 16 bytes
// passes and 17 gives 413. A request line of 64 bytes before its line end passes and 65 gives 414.
// A field line of "X: " plus 77 bytes, 80 in all, passes.
TEST(RequestParserTest, FramingTable) {
  // The descriptions show what is normalised. Bare LFs and CRLFs both end lines. Values lose
  // surrounding blanks and tabs. A chunked body is joined without its sizes, extensions or
  // trailer, and HTTP/1.2 is described as HTTP/1.1. For chunk sizes, 20 digits pass, while a size
  // whose value exceeds the limit gives 413 even with 26 digits. A size past 64 bits also gives
  // 413, not 400.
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
             // Thirty fields of 11 or 12 bytes each with their CRLF stay far below the 80-byte
             // field line limit. Together they make 350 bytes, so only the bound on the whole head
             // can refuse them with 431.
             std::string h;
             // For i from 0 to 9 a line such as "X-0: 1234\r\n" is 11 bytes; for i from 10 to 29
             // it is 12 bytes.
             for (int i = 0; i < 30; ++i) h += "X-" + std::to_string(i) + ": 1234\r\n";
             return h;
           }() +
           "\r\n",
       false, P::kRefused, 431, ""},
      // Any method token is taken: which ones are served is the router's.
      {"method no route uses", "BREW /a HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kComplete, 0,
       "BREW /a HTTP/1.1\nHost: x\n\n"},
      {"method in lower case", "get /a HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kComplete, 0,
       "get /a HTTP/1.1\nHost: x\n\n"},
      {"method not a token", "G@T /a HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kRefused, 400, ""},
      // Versions: a later minor version of HTTP/1 is read as 1.1; a later
      // major one is not served.
      {"HTTP/1.2", "GET /a HTTP/1.2\r\nHost: x\r\n\r\n", false, P::kComplete, 0,
       "GET /a HTTP/1.1\nHost: x\n\n"},
      {"HTTP/1.9 without Host", "GET /a HTTP/1.9\r\n\r\n", false, P::kRefused, 400, ""},
      {"HTTP/2.0", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n", false, P::kRefused, 505, ""},
      {"HTTP/9.9", "GET /a HTTP/9.9\r\nHost: x\r\n\r\n", false, P::kRefused, 505, ""},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, P::kRefused, 505, ""},
      {"HTTP/0.9", "GET /a HTTP/0.9\r\nHost: x\r\n\r\n", false, P::kRefused, 400, ""},
      {"two-digit minor version", "GET /a HTTP/1.10\r\nHost: x\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"version without its minor", "GET /a HTTP/2\r\nHost: x\r\n\r\n", false, P::kRefused, 400,
       ""},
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
  // A bare CR in a value is refused even though reading it as a line end would expose a second,
  // smaller Content-Length. Empty coding lists give 400, while any coding other than one final
  // chunked gives 501. Accepted rows show what a handler receives: an absolute-form target becomes
  // its path and query, with "/" put in when the path is empty. Raw UTF-8 passes through
  // unchanged.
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
      // A quoted value that never closes is not taken up to a later line.
      {"unterminated quoted extension", kChunked + "5;q=\"x\r\nhello\r\n0\r\n\r\n", false,
       P::kRefused, 400, ""},
      // Found by the fuzz target: a reader waiting for the closing quote
      // would take the line for the last chunk, and its data for a trailer.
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
      // Host: uri-host [ ":" port ], or empty.
      {"Host with a blank", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", false, P::kRefused, 400, ""},
      {"Host with a slash", "GET /a HTTP/1.1\r\nHost: a/b\r\n\r\n", false, P::kRefused, 400, ""},
      {"Host as a list", "GET /a HTTP/1.1\r\nHost: a, b\r\n\r\n", false, P::kRefused, 400, ""},
      {"HTTP/1.0 with a bad Host", "GET /a HTTP/1.0\r\nHost: a b\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"Host with a port", "GET /a HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n", false, P::kComplete,
       0, "GET /a HTTP/1.1\nHost: 127.0.0.1:3000\n\n"},
      {"Host as an IPv6 literal", "GET /a HTTP/1.1\r\nHost: [::1]:3000\r\n\r\n", false,
       P::kComplete, 0, "GET /a HTTP/1.1\nHost: [::1]:3000\n\n"},
      {"empty Host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", false, P::kComplete, 0,
       "GET /a HTTP/1.1\nHost: \n\n"},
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
      // Any other target that does not begin with "/" is not in origin form.
      {"asterisk form for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", false, P::kRefused, 400, ""},
      {"encoded slash first", "GET %2Frepos HTTP/1.1\r\nHost: h\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"query alone", "GET ?a=b HTTP/1.1\r\nHost: h\r\n\r\n", false, P::kRefused, 400, ""},
      {"relative path", "GET repos HTTP/1.1\r\nHost: h\r\n\r\n", false, P::kRefused, 400, ""},
      {"authority form for GET", "GET h:3000 HTTP/1.1\r\nHost: h\r\n\r\n", false, P::kRefused, 400,
       ""},
      {"authority form for CONNECT", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", false,
       P::kComplete, 0, "CONNECT h:443 HTTP/1.1\nHost: h:443\n\n"},
      // Before the request line: empty lines only.
      {"bare CR before the request line", "\rGET /a HTTP/1.1\r\nHost: x\r\n\r\n", false,
       P::kRefused, 400, ""},
      {"blank before the request line", " GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false, P::kRefused,
       400, ""},
      // A Connection field that is not a list of tokens.
      {"connection not a token list", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: a b\r\n\r\n",
       false, P::kRefused, 400, ""},
  });
}

// What RFC 9112 lets a server accept, and this one does.
TEST(RequestParserTest, LeniencyTable) {
  // Empty list elements are skipped in Transfer-Encoding and Connection, and a field holding only
  // "," adds no coding, so chunked is still last here. The same "," field with no later chunked is
  // refused in SmugglingTable.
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
  // In HTTP/1.1 the connection is kept unless a close token appears in any Connection field. The
  // token matches in any case, but only as a whole token, so "closed" keeps it. In HTTP/1.0 the
  // connection closes unless keep-alive appears. Close wins over keep-alive in either version.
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
    // Piece size 0 hands over the whole head at once, and the peer stays open.
    const Outcome out = Parse(c.head, 0, false);
    // ASSERT rather than EXPECT, so keep_alive is never compared for a request that did not
    // complete.
    ASSERT_EQ(out.progress, P::kComplete);
    EXPECT_EQ(out.keep_alive, c.keep_alive);
  }
}

// Heads and bodies far past common defaults (8 KiB of head, 1 MiB of body)
// are read whole when our limits allow them.
TEST(RequestParserTest, OnlyOurLimitsBoundHeadsAndBodies) {
  // Every bound exceeds the input it meets. Each field line is "X-i: " plus 8000 bytes, 8005 in
  // all, under 8190. The head is about 48 KB, under 64 KiB. The body is 2 MiB plus 5 bytes, under
  // 3 MiB.
  const FramingLimits large{.max_request_line_bytes = 8190,
                            .max_header_line_bytes = 8190,
                            .max_head_bytes = 64 * 1024,
                            .max_body_bytes = 3 * 1024 * 1024};
  // Six field lines of 8007 bytes with their CRLF, after 27 bytes of request line and Host field.
  std::string head = "POST /a HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 6; ++i)
    head += "X-" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
  // 2 * 1024 * 1024 + 5 = 2097157 bytes, all 'b'.
  const std::string body(2 * 1024 * 1024 + 5, 'b');
  for (const std::string& framing :
       {"Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        "Transfer-Encoding: chunked\r\n\r\n" + [&] {
          std::string chunks;
          // Parts of 100000 bytes give twenty full chunks and a last one of 97157. Each is
          // preceded by a size line from Hex, and the terminating zero chunk follows.
          for (size_t at = 0; at < body.size(); at += 100000) {
            const std::string part = body.substr(at, 100000);
            chunks += Hex(part.size()) + "\r\n" + part + "\r\n";
          }
          return chunks + "0\r\n\r\n";
        }()}) {
    // Size 0 gives the input at once; 4096 feeds it in pieces of that size, so the body spans many
    // Feed calls.
    for (size_t piece : {size_t{0}, size_t{4096}}) {
      const Outcome out = Parse(head + framing, piece, false, large);
      ASSERT_EQ(out.progress, P::kComplete) << out.status;
      // The body holds no line feed, so the last "\n\n" in the description ends the head, and what
      // follows it must be exactly the body's bytes.
      EXPECT_EQ(out.request.size() - out.request.rfind("\n\n") - 2, body.size());
    }
  }
  // And ours hold: a byte more of body is refused.
  const Outcome over =
      Parse(head + "Content-Length: " + std::to_string(3 * 1024 * 1024 + 1) + "\r\n\r\n", 0, false,
            large);
  // A declared length of 3 MiB plus one exceeds max_body_bytes. It is refused with 413 from the
  // field alone, before any body byte is sent.
  EXPECT_EQ(over.status, 413);
}

TEST(RequestParserTest, WhatFollowsARequestStaysForTheNext) {
  const std::string second = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string& first :
       {kPost + "Content-Length: 2\r\n\r\nok", kChunked + "2\r\nok\r\n0\r\nT: 1\r\n\r\n",
        std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    SCOPED_TRACE(first);
    // A fresh parser for each first request, so the checks below show it can be reused after
    // TakeRequest.
    RequestParser parser(kLimits);
    const std::string in = first + second;
    size_t used = 0;
    // Feed stops at the end of the first request and reports in used how many bytes it took. For
    // the chunked case that count includes the trailer line "T: 1".
    ASSERT_EQ(parser.Feed(in, &used, false), P::kComplete);
    EXPECT_EQ(in.substr(used), second);
    // The first two requests carry the body "ok"; the GET has none, so its body is empty.
    EXPECT_EQ(parser.TakeRequest().body, first.find("ok") == std::string::npos ? "" : "ok");
    // The same parser reads the next request.
    EXPECT_FALSE(parser.started());
    size_t next = 0;
    // The second feed starts exactly where the first stopped and must consume the whole second
    // request.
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
  // Expect: 100-continue, in any case, sets continue_sent only when all of these hold. The version
  // is HTTP/1.1, a body is declared, none of it came with the head, and the declared length is
  // within the limit. Content-Length 99 is over the 16-byte limit, so it is refused with no
  // interim reply.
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
    // Piece size 0 with the peer open: the head arrives whole, and the parser decides about
    // 100-continue on the head alone.
    const Outcome out = Parse(c.input, 0, false);
    EXPECT_EQ(out.continue_sent, c.continue_sent);
  }
}

TEST(RequestParserTest, RefusalsKnowTheRequestForTheLog) {
  RequestParser parser(kLimits);
  // The head is complete and well formed but declares 999 bytes against a 16-byte limit. So the
  // refusal comes after every field line has been read.
  const std::string in =
      "POST /x?q=1 HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9\r\n"
      "X-Real-IP: 198.51.100.1\r\nX-Real-IP: 192.0.2.1\r\nContent-Length: 999\r\n\r\n";
  size_t used = 0;
  EXPECT_EQ(parser.Feed(in, &used, false), P::kRefused);
  // 413, as the declared length alone exceeds the body limit.
  EXPECT_EQ(parser.refusal_status(), 413);
  // started() is true, since a request line was read before the refusal;
  // NothingBeforeTheEndIsNoRequest shows the opposite.
  EXPECT_TRUE(parser.started());
  EXPECT_EQ(parser.method(), "POST");
  EXPECT_EQ(parser.target(), "/x?q=1");
  EXPECT_EQ(parser.forwarded_for(), "203.0.113.9");
  // Of the two X-Real-IP fields, only the first value is reported.
  EXPECT_EQ(parser.real_ip(), "198.51.100.1");
  // Refused stays refused.
  EXPECT_EQ(parser.Feed("GET / HTTP/1.1\r\n\r\n", &used, false), P::kRefused);
  // After the refusal, further input is not consumed, and used reads 0.
  EXPECT_EQ(used, 0u);
}

// A refusal for a limit names the method and target of a request line
// that fully arrived before it, and the forwarding fields of the field
// lines that did; nothing of a line still arriving.
TEST(RequestParserTest, RefusalsForALimitKnowTheLinesBeforeThem) {
  // 95 bytes before its line end, past the 80-byte field line limit, so it forces a 431 at a fixed
  // point in the head.
  const std::string long_field = "X-A: " + std::string(90, 'b') + "\r\n";
  // The same thirty short fields as in the table: 350 bytes in lines that each fit, refused only
  // by the head bound.
  const std::string short_fields = [] {
    std::string h;
    for (int i = 0; i < 30; ++i) h += "X-" + std::to_string(i) + ": 1234\r\n";
    return h;
  }();
  // Per case, the expected status and the method, target and forwarding values the refusal
  // reports. Empty strings mean nothing is known. The "another form" case shows that a malformed
  // request line yields no method or target, yet the limit is still reported as 431 rather than
  // 400.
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
    // Pieces of 1 and 7 bytes make a limit trip while a long line is still arriving. The reported
    // values must not depend on how the input is split, except where whole_only marks it.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Outcome out = Parse(c.input, piece, false);
      EXPECT_EQ(out.progress, P::kRefused);
      EXPECT_EQ(out.status, c.status);
      // A piece size of 0 delivers the over-long request line together with its end, so its method
      // and target can be taken; smaller pieces refuse it before its end arrives.
      const bool known = piece == 0 || !c.whole_only;
      EXPECT_EQ(out.method, known ? c.method : "");
      EXPECT_EQ(out.target, known ? c.target : "");
      // The forwarding fields come only from field lines completed before the refusal. These are
      // the same at every piece size, so they are compared without regard to whole_only.
      EXPECT_EQ(out.forwarded_for, c.forwarded_for);
      EXPECT_EQ(out.real_ip, c.real_ip);
    }
  }
}

TEST(RequestParserTest, NothingBeforeTheEndIsNoRequest) {
  // With the peer closed, empty lines, a lone CR or no input at all are refused. No request has
  // been begun.
  for (const std::string& in : {std::string("\r\n"), std::string("\r"), std::string("")}) {
    RequestParser parser(kLimits);
    size_t used = 0;
    EXPECT_EQ(parser.Feed(in, &used, true), P::kRefused);
    EXPECT_FALSE(parser.started());  // closed without an answer
  }
  // A CR alone may still become an empty line.
  RequestParser parser(kLimits);
  size_t used = 0;
  // The lone CR is not consumed: used stays 0 and the parser has still not started.
  EXPECT_EQ(parser.Feed("\r", &used, false), P::kNeedMore);
  EXPECT_FALSE(parser.started());
  EXPECT_EQ(used, 0u);
}

}  // namespace
}  // namespace web::internal
