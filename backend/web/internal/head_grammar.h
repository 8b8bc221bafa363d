// The grammar of a request's lines, checked on each line of a head or of a
// trailer section as it completes (see request_parser.cc): the request line,
// field lines, token lists and chunk extensions, as RFC 9112 and RFC 9110 write
// them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "base/strings.h"

namespace web::internal {

// A control byte other than a tab, or DEL.
inline bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// Where the next LF is in `in` from `from` on, or npos. Chunk-size lines are
// a few bytes long: the first bytes are looked at one by one, the rest by
// memchr.
inline size_t FindLineFeed(std::string_view in, size_t from) {
  const size_t near = std::min(in.size(), from + 16);
  for (size_t i = from; i < near; ++i) {
    if (in[i] == '\n') return i;
  }
  if (near >= in.size()) return std::string_view::npos;
  const void* found = std::memchr(in.data() + near, '\n', in.size() - near);
  return found == nullptr ? std::string_view::npos
                          : static_cast<size_t>(static_cast<const char*>(found) - in.data());
}

// A tchar: a letter, a digit or one of "!#$%&'*+-.^_`|~".
bool IsTokenChar(char c);
// A token: one or more tchars.
bool IsToken(std::string_view s);

// What a request line "method SP target SP HTTP/x.y" holds.
struct RequestLine {
  std::string_view method;
  std::string_view target;
  int version_major = 1;
  int version_minor = 1;
};
// False unless `line` (without its line end) is a method token, a target of
// bytes above SP but DEL, and a version "HTTP/" DIGIT "." DIGIT, with one SP
// between. Which versions are served is the caller's to decide.
bool ParseRequestLine(std::string_view line, RequestLine* out);

// False unless `line` (without its line end) is a field name token, a colon
// and a value of VCHAR, obs-text, SP and HTAB; *value is without the blanks
// around it.
bool ParseFieldLine(std::string_view line, std::string_view* name, std::string_view* value);

// True when a Host field's value is uri-host [ ":" port ] (RFC 9112 3.2,
// RFC 3986): an IP literal in brackets, or a reg-name of unreserved
// characters, percent-encodings and sub-delims, then digits after a colon.
// The empty value is valid too (a target without an authority).
bool IsHostValue(std::string_view value);

// Calls fn on each element of a comma-separated list, blanks around it
// trimmed; empty elements included.
template <typename Fn>
void ForEachListElement(std::string_view value, Fn fn) {
  size_t from = 0;
  while (from <= value.size()) {
    size_t comma = value.find(',', from);
    if (comma == std::string_view::npos) comma = value.size();
    fn(base::TrimSpaceAndTab(value.substr(from, comma - from)));
    from = comma + 1;
  }
}

// True when `value` is a comma-separated list of tokens (empty elements and
// blanks around them allowed).
bool IsTokenList(std::string_view value);

// True when `ext` is a chunk's extensions: *( BWS ";" BWS name [ BWS "="
// BWS value ] ), a name a token, a value a token or a quoted string.
bool AreChunkExtensions(std::string_view ext);

}  // namespace web::internal
