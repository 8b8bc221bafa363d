// The body decoder's cases: chunks of every size and split, runs of tiny
// and one-byte chunks at every place in the groups they are read in, and
// bodies decoded into kept room.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "web/internal/kept_bodies.h"
#include "web/internal/request_parser.h"
#include "web/internal/testing/parse_request.h"

namespace web::internal {
namespace {

using namespace std::string_literals;
using namespace parse_testing;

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

}  // namespace
}  // namespace web::internal
