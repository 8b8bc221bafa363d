/*
 * Picks the address a request is reported under: the first entry of X-Forwarded-For when every
 * comma-separated entry is an IPv4 or IPv6 address, else the same rule applied to X-Real-IP, else
 * the peer. Each entry is trimmed and checked by the system's address parser.
 */
#include "web/internal/client_address.h"

#include <arpa/inet.h>

#include <optional>
#include <string>

#include "base/strings.h"

namespace web {
namespace {

// The first entry when all entries are IP addresses.
std::optional<std::string> FirstWhenAllValid(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::optional<std::string> first;
  while (true) {
    const size_t comma = header.find(',');
    const std::string entry = base::TrimASCIISpace(header.substr(0, comma));
    if (!IsIPAddress(entry)) return std::nullopt;
    if (!first) first = entry;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return first;
}

}  // namespace

bool IsIPAddress(std::string_view text) {
  // inet_pton reads up to a NUL byte: "1.2.3.4\0<anything>" is no address.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return false;
  // inet_pton needs a NUL-terminated string, which a view does not give.
  const std::string s(text);
  // Sixteen bytes hold an IPv6 address, and an IPv4 one takes four.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string ClientAddress(std::string_view forwarded_for, std::string_view real_ip,
                          std::string_view peer) {
  if (auto ip = FirstWhenAllValid(forwarded_for)) return *ip;
  if (auto ip = FirstWhenAllValid(real_ip)) return *ip;
  return std::string(peer);
}

}  // namespace web
