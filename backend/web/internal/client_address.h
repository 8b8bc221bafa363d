// The client address of a request as log lines and handlers report it.
#pragma once

#include <string>
#include <string_view>

namespace web {

// True for an IPv4 address in dotted decimal or an IPv6 address in text form
// (no zone, no brackets, no port), and nothing else: no byte after it.
bool IsIPAddress(std::string_view text);

// The first entry of X-Forwarded-For when every comma-separated entry of it
// (blanks trimmed) is an IP address; else the same rule applied to X-Real-IP;
// else the connecting peer's address. Forwarding headers are accepted from
// any peer. Empty views stand for absent headers.
std::string ClientAddress(std::string_view forwarded_for, std::string_view real_ip,
                          std::string_view peer);

}  // namespace web
