// The request parser on arbitrary connection bytes, read as the connection
// loop reads them: requests one after the other until one is refused or the
// bytes end (the peer closes then).
// Invariants: the outcome (each request as parsed and where in the bytes it
// ended, then the refusal status or a silent close) is the same fed whole,
// byte by byte and in random pieces; a request's body has the length its
// Content-Length announced and stays within the body limit; its request
// line, field lines and head stay within their limits; no control byte
// passes in the target or a field; a refusal is one of the statuses the
// parser documents, and one for the head's lines' length (431) names the
// same method, target and forwarding fields whole, byte by byte and in
// pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "web/internal/request_parser.h"

namespace {

using web::internal::FramingLimits;
using web::internal::ParsedRequest;
using web::internal::RequestParser;

// Small enough for every limit to be reached by short inputs.
constexpr FramingLimits kLimits{.max_request_line_bytes = 64,
                                .max_header_line_bytes = 80,
                                .max_head_bytes = 256,
                                .max_body_bytes = 64};

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What a Host value may hold at all: RFC 3986's unreserved and sub-delims,
// percent-encodings, the port's colon and an IP literal's brackets.
bool IsHostValueChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos;
}

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// The request's own invariants.
void CheckRequest(const ParsedRequest& r) {
  Check(r.body.size() <= kLimits.max_body_bytes);
  Check(r.version_minor == 0 || r.version_minor == 1);
  Check(!r.method.empty() && !r.target.empty());
  Check(r.method.size() + 1 + r.target.size() + 9 <= kLimits.max_request_line_bytes);
  for (char c : r.target) Check(!IsControl(c) && c != ' ');
  // Origin form, or the asterisk of OPTIONS, or the authority of CONNECT.
  Check(r.target[0] == '/' || (r.target == "*" && r.method == "OPTIONS") || r.method == "CONNECT");
  size_t head = 0;
  size_t hosts = 0;
  for (const auto& [name, value] : r.fields) {
    Check(!name.empty());
    for (char c : name) Check(IsTokenChar(c));
    for (char c : value) Check(!IsControl(c));
    Check(value.empty() || (value.front() != ' ' && value.back() != ' ' && value.front() != '\t' &&
                            value.back() != '\t'));
    Check(name.size() + 1 + value.size() <= kLimits.max_header_line_bytes);
    head += name.size() + 1 + value.size();
    if (base::EqualFoldASCII(name, "Host")) {
      ++hosts;
      for (char c : value) Check(IsHostValueChar(c));
    }
    if (base::EqualFoldASCII(name, "Content-Length")) {
      // Every element of every length field is the body's length.
      size_t from = 0;
      while (from <= value.size()) {
        size_t comma = value.find(',', from);
        if (comma == std::string::npos) comma = value.size();
        const std::string_view e =
            base::TrimSpaceAndTab(std::string_view(value).substr(from, comma - from));
        uint64_t n = 0;
        for (char c : e) {
          Check(c >= '0' && c <= '9');
          Check(n <= (UINT64_MAX - 9) / 10);
          n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        Check(!e.empty() && n == r.body.size());
        from = comma + 1;
      }
    }
  }
  Check(head <= kLimits.max_head_bytes);
  Check(hosts <= 1 && (r.version_minor == 0 || hosts == 1));
}

// The outcome of a connection as one text.
std::string Outcome(std::string_view stream, uint64_t seed, int mode) {
  RequestParser parser(kLimits);
  std::string out;
  std::string in;
  size_t at = 0;      // bytes of the stream handed over so far
  size_t offset = 0;  // where in the stream `in` begins
  while (true) {
    size_t n = stream.size() - at;
    if (mode == 1) {
      n = std::min<size_t>(n, 1);
    } else if (mode == 2 && n > 0) {
      // splitmix64 picks the next piece, mostly short ones.
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      n = std::min<size_t>(n, 1 + (z % ((z >> 32) % 3 == 0 ? 256 : 8)));
    }
    in.append(stream.substr(at, n));
    at += n;
    const bool closed = at == stream.size();
    while (true) {
      size_t used = 0;
      const RequestParser::Progress p = parser.Feed(in, &used, closed);
      Check(used <= in.size());
      in.erase(0, used);
      offset += used;
      if (p == RequestParser::Progress::kNeedMore) {
        Check(!closed);
        break;
      }
      if (p == RequestParser::Progress::kRefused) {
        const int s = parser.refusal_status();
        Check(s == 400 || s == 413 || s == 414 || s == 431 || s == 501 || s == 505);
        if (!parser.started()) return out + "closed";
        out += "refused " + std::to_string(s);
        // A head refused for its lines' length names what arrived before
        // the limit, and that is the same however the bytes are split.
        if (s == 431) {
          out += " " + parser.method() + " " + parser.target() + " " + parser.forwarded_for() +
                 " " + parser.real_ip();
        }
        return out;
      }
      const ParsedRequest r = parser.TakeRequest();
      CheckRequest(r);
      out += std::to_string(offset) + " " + r.method + " " + r.target + " " +
             std::to_string(r.version_minor) + (r.keep_alive ? " keep\n" : " close\n");
      for (const auto& [name, value] : r.fields) out += name + ": " + value + "\n";
      out += std::to_string(r.body.size()) + ":" + r.body + "\n";
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first eight bytes seed the random pieces, the rest is the stream.
  uint64_t seed = 0;
  if (size >= 8) {
    std::memcpy(&seed, data, 8);
    data += 8;
    size -= 8;
  }
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const std::string whole = Outcome(stream, seed, 0);
  Check(Outcome(stream, seed, 1) == whole);
  Check(Outcome(stream, seed, 2) == whole);
  return 0;
}
