/*
 * Byte-level checks behind the request-head grammar. Character classes cover tokens, field values,
 * targets, host names and quoted strings. Skip helpers return the index just past a run, and the
 * public parsers combine them. Each parser walks its line once with an index, stopping at the
 * first byte the grammar does not allow, and returns false, or npos inside the helpers. On
 * success, the views written out point into the caller's line.
 */
#include "web/internal/head_grammar.h"

#include <cstddef>

namespace web::internal {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986's unreserved and sub-delims: what a reg-name holds besides
// percent-encodings, and (with ":") what an IP literal holds.
bool IsHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The end of the uri-host at the front of `s`, or npos when it has none.
size_t SkipUriHost(std::string_view s) {
  size_t at = 0;
  if (!s.empty() && s[0] == '[') {
    for (at = 1; at < s.size() && s[at] != ']'; ++at) {
      if (!IsHostChar(s[at]) && s[at] != ':') return std::string_view::npos;
    }
    // at == 1 means empty brackets and at == size means no closing bracket. For "[::1]" the result
    // is 5.
    return at == 1 || at == s.size() ? std::string_view::npos : at + 1;
  }
  while (at < s.size()) {
    if (IsHostChar(s[at])) {
      ++at;
    } else if (s[at] == '%' && at + 2 < s.size() && base::HexDigitValue(s[at + 1]) >= 0 &&
               base::HexDigitValue(s[at + 2]) >= 0) {
      at += 3;
    } else {
      break;
    }
  }
  return at;
}

// A byte of a field value: VCHAR, obs-text, SP or HTAB.
bool IsValueChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == '\t' || (u >= 0x20 && u != 0x7f);
}

// A byte of a request target: above SP, but DEL.
bool IsTargetChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

// qdtext and the byte after a backslash in a quoted string.
bool IsQuotedText(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The ranges leave out exactly '"' (0x22) and '\\' (0x5c), which end or escape the string.
  return c == '\t' || c == ' ' || c == 0x21 || (u >= 0x23 && u <= 0x5b) ||
         (u >= 0x5d && u <= 0x7e) || u >= 0x80;
}
bool IsQuotedPairChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == '\t' || (u >= 0x20 && u != 0x7f);
}

size_t SkipBlanks(std::string_view s, size_t at) {
  while (at < s.size() && IsBlank(s[at])) ++at;
  return at;
}

size_t SkipToken(std::string_view s, size_t at) {
  while (at < s.size() && IsTokenChar(s[at])) ++at;
  return at;
}

// The end of the quoted string that starts at `at`, or npos.
size_t SkipQuoted(std::string_view s, size_t at) {
  // `at` starts on the opening quote, which the first increment skips.
  for (++at; at < s.size(); ++at) {
    if (s[at] == '"') return at + 1;
    if (s[at] == '\\') {
      // A backslash must be followed by a quoted-pair byte; a backslash as the last byte fails.
      if (++at == s.size() || !IsQuotedPairChar(s[at])) return std::string_view::npos;
    } else if (!IsQuotedText(s[at])) {
      return std::string_view::npos;
    }
  }
  // The input ended before a closing quote.
  return std::string_view::npos;
}

}  // namespace

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) { return !s.empty() && SkipToken(s, 0) == s.size(); }

bool ParseRequestLine(std::string_view line, RequestLine* out) {
  const size_t method_end = SkipToken(line, 0);
  // Exactly one SP must follow the method. With "GET  /" the second SP would start an empty
  // target, which fails below.
  if (method_end == 0 || method_end == line.size() || line[method_end] != ' ') return false;
  size_t at = method_end + 1;
  const size_t target_start = at;
  while (at < line.size() && IsTargetChar(line[at])) ++at;
  if (at == target_start || at == line.size() || line[at] != ' ') return false;
  const std::string_view version = line.substr(at + 1);
  // The version is exactly eight bytes with single digits, so "HTTP/1.10" and "HTTP/2" fail.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !IsDigit(version[5]) ||
      version[6] != '.' || !IsDigit(version[7])) {
    return false;
  }
  out->method = line.substr(0, method_end);
  out->target = line.substr(target_start, at - target_start);
  out->version_major = version[5] - '0';
  out->version_minor = version[7] - '0';
  return true;
}

bool ParseFieldLine(std::string_view line, std::string_view* name, std::string_view* value) {
  const size_t name_end = SkipToken(line, 0);
  // No blank may sit between name and colon, since "Host : x" ends the token at the space.
  if (name_end == 0 || name_end == line.size() || line[name_end] != ':') return false;
  // Every byte after the colon is checked before trimming, so a CR, NUL or DEL anywhere refuses
  // the line.
  for (size_t i = name_end + 1; i < line.size(); ++i) {
    if (!IsValueChar(line[i])) return false;
  }
  size_t first = SkipBlanks(line, name_end + 1);
  size_t last = line.size();
  while (last > first && IsBlank(line[last - 1])) --last;
  *name = line.substr(0, name_end);
  *value = line.substr(first, last - first);
  return true;
}

bool IsHostValue(std::string_view value) {
  const size_t host_end = SkipUriHost(value);
  if (host_end == std::string_view::npos) return false;
  // The port may be empty: "localhost:" passes because the digit loop runs zero times.
  if (host_end == value.size()) return true;
  if (value[host_end] != ':') return false;
  for (size_t at = host_end + 1; at < value.size(); ++at) {
    if (!IsDigit(value[at])) return false;
  }
  return true;
}

bool IsTokenList(std::string_view value) {
  size_t at = 0;
  while (true) {
    at = SkipBlanks(value, at);
    // Each step takes blanks, an optional token and blanks, so empty elements pass. In "a b", the
    // 'b' after the blank is not a comma, so the value fails.
    at = SkipBlanks(value, SkipToken(value, at));
    if (at == value.size()) return true;
    if (value[at] != ',') return false;
    ++at;
  }
}

bool AreChunkExtensions(std::string_view ext) {
  size_t at = 0;
  while (true) {
    // `at` is 0 or just past a complete extension at the top of each loop, so a trailing blank or
    // a lone ';' fails on the next pass.
    if (at == ext.size()) return true;
    at = SkipBlanks(ext, at);
    if (at == ext.size() || ext[at] != ';') return false;
    at = SkipBlanks(ext, at + 1);
    const size_t name_end = SkipToken(ext, at);
    if (name_end == at) return false;
    // Blanks after the name belong to it only before an "=".
    at = SkipBlanks(ext, name_end);
    // With no "=" after the blanks, `at` goes back to the end of the name. For ";a ", the trailing
    // blank is then met at the top of the loop with nothing after it, so the extension fails.
    if (at == ext.size() || ext[at] != '=') at = name_end;
    if (at < ext.size() && ext[at] == '=') {
      at = SkipBlanks(ext, at + 1);
      if (at < ext.size() && ext[at] == '"') {
        at = SkipQuoted(ext, at);
        if (at == std::string_view::npos) return false;
      } else {
        const size_t value_end = SkipToken(ext, at);
        // An "=" must be followed by a token or a quoted string, so ";a=" fails.
        if (value_end == at) return false;
        at = value_end;
      }
    }
  }
}

}  // namespace web::internal
