// The request parser's CPU for a body sent as one-byte chunks, at 1 MiB and
// at 4 MiB (a body limit of 8 MiB for both): the decoder is linear in the
// bytes when the 4 MiB body costs at most 4.4 times the 1 MiB one. Each body
// is fed in receives of about 256 KiB into one buffer, as the connection
// loop reads them, and the best of several runs counts. Prints "ms_1mib ms_4mib ratio".
//
//   chunk_bench [RUNS]   (chunked_body.sh runs it)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "web/internal/kept_bodies.h"
#include "web/internal/request_parser.h"

namespace {

using web::internal::FramingLimits;
using web::internal::RequestParser;

constexpr size_t kReceive = 256 * 1024;

// One receive of one-byte chunks, a whole number of them ("1\r\n<byte>\r\n",
// the bytes going round the alphabet), as close to kReceive as that allows.
constexpr size_t kChunksPerReceive = kReceive / (6 * 26) * 26;

std::string OneByteChunks() {
  std::string chunks;
  for (size_t i = 0; i < kChunksPerReceive; ++i) {
    chunks += "1\r\n";
    chunks += static_cast<char>('a' + i % 26);
    chunks += "\r\n";
  }
  return chunks;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Feeds `in` (and what the parser left of the bytes before) to the parser.
RequestParser::Progress FeedReceive(RequestParser* parser, std::string* pending,
                                    std::string_view in) {
  size_t used = 0;
  RequestParser::Progress p;
  if (pending->empty()) {
    p = parser->Feed(in, &used, false);
    pending->assign(in.substr(used));
  } else {
    pending->append(in);
    p = parser->Feed(*pending, &used, false);
    pending->erase(0, used);
  }
  return p;
}

// CPU seconds to parse a request with a body of `body_bytes` one-byte
// chunks, its receives landing in one buffer as the connection loop's do;
// the body's room is given back for the next run, as the server does.
double ParseSeconds(size_t body_bytes, const std::string& chunks) {
  const FramingLimits limits{.max_request_line_bytes = 8190,
                             .max_header_line_bytes = 8190,
                             .max_head_bytes = 64 * 1024,
                             .max_body_bytes = 8 * 1024 * 1024};
  const double start = CpuSeconds();
  RequestParser parser(limits);
  std::string pending;
  FeedReceive(&parser, &pending,
              "POST /repos HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (size_t left = body_bytes; left > 0;) {
    const size_t n = std::min(left, kChunksPerReceive);
    FeedReceive(&parser, &pending, std::string_view(chunks).substr(0, 6 * n));
    left -= n;
  }
  const RequestParser::Progress p = FeedReceive(&parser, &pending, "0\r\n\r\n");
  const double seconds = CpuSeconds() - start;
  std::string body =
      p == RequestParser::Progress::kComplete ? parser.TakeRequest().body : std::string();
  if (body.size() != body_bytes) {
    std::fprintf(stderr, "the body did not decode\n");
    std::exit(1);
  }
  web::internal::ReuseBody(std::move(body));
  return seconds;
}

double Best(size_t body_bytes, const std::string& chunks, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, ParseSeconds(body_bytes, chunks));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  constexpr size_t kMiB = 1024 * 1024;
  const std::string chunks = OneByteChunks();
  const double s_one = Best(kMiB, chunks, runs);
  const double s_four = Best(4 * kMiB, chunks, runs);
  std::printf("%.3f %.3f %.2f\n", s_one * 1e3, s_four * 1e3, s_four / s_one);
  return 0;
}
