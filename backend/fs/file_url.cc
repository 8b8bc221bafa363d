/*
 * Validates a file URL piece by piece and returns its percent-decoded path. parseFileURLPath
 * rejects control characters, strips and checks the fragment, matches the scheme, cuts the query
 * and splits the authority at the first slash. ValidAuthority splits off user information at the
 * last "@", and ValidHost checks bracketed literals, ports and zones. Unescape both decodes and,
 * for hosts, enforces the allowed characters.
 */
#include "fs/file_url.h"

#include <cctype>
#include <string>

#include "base/strings.h"

namespace fs {
namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters allowed unescaped in a host (registered names, IP literals,
// ports, zones).
bool HostCharAllowed(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// "%" is allowed here as the start of an escape that Unescape then checks, and "@" because the
// split takes the last "@".
bool UserinfoCharAllowed(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

// Which URL part Unescape decodes: only kHost adds the host character rules; kPath and kOther
// decode alike.
enum class Part { kPath, kHost, kOther };

// Percent-decodes `s`; nullopt on a malformed escape or, for a host, on a
// character that must not appear there.
std::optional<std::string> Unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // An escape needs two more characters: in "a%4" the "%" is at i=1, i+2 equals the size 3, so
      // it is rejected.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = base::HexDigitValue(s[i + 1]);
      const int lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // In a host only bytes of non-ASCII characters may be escaped, and
      // "%25" (a zone's "%").
      if (part == Part::kHost && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    // Bytes of 0x80 and above pass unescaped, so a raw UTF-8 host name is accepted.
    if (part == Part::kHost && c < 0x80 && !HostCharAllowed(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// ":" followed by digits only, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // rfind finds the last "]", so whatever follows it must be the optional port, as in
    // "[::1]:8080".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(close + 1))) return false;
    // A zone ("%25eth0") inside the brackets may hold any escaped byte.
    const std::string_view literal = host.substr(0, close + 1);
    const size_t zone = literal.find("%25");
    if (zone != std::string_view::npos) {
      if (!Unescape(literal.substr(0, zone), Part::kHost)) return false;
      if (!Unescape(literal.substr(zone), Part::kOther)) return false;
      return true;
    }
    return Unescape(literal, Part::kHost).has_value();
  }
  const size_t colon = host.rfind(':');
  // The last colon starts the port: "host:80x" fails, and a host with no colon is checked whole.
  if (colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon))) return false;
  return Unescape(host, Part::kHost).has_value();
}

bool ValidAuthority(std::string_view authority) {
  // The last "@" ends the user information, so "a@b@host" has user "a@b".
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return ValidHost(authority);
  const std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!UserinfoCharAllowed(static_cast<unsigned char>(c))) return false;
  }
  if (!Unescape(userinfo, Part::kOther)) return false;
  return ValidHost(authority.substr(at + 1));
}

}  // namespace

std::optional<std::string> parseFileURLPath(std::string_view url) {
  for (char ch : url) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Fragment, then query, are cut off; a fragment must still decode.
  std::string_view rest = url;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!Unescape(rest.substr(hash + 1), Part::kOther)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  constexpr std::string_view kScheme = "file:";
  if (rest.size() < kScheme.size() + 2) return std::nullopt;
  if (!base::HasPrefixFoldASCII(rest, kScheme)) return std::nullopt;
  rest = rest.substr(kScheme.size());
  if (rest.substr(0, 2) != "//") return std::nullopt;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  rest = rest.substr(2);
  std::string_view authority = rest;
  std::string_view path;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  if (!ValidAuthority(authority)) return std::nullopt;
  return Unescape(path, Part::kPath);
}

}  // namespace fs
