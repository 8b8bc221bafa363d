// The client address of a request from X-Forwarded-For, X-Real-IP and the
// peer, on arbitrary header values. Invariants: the address is the peer's,
// or an IP address in text form that holds only hex digits, "." and ":"
// (no blank, comma, control byte or anything else a log line could be
// forged with); it is the first entry of X-Forwarded-For, blanks trimmed,
// exactly when every entry of it is an address, else the same of X-Real-IP;
// an address still reads as one with blanks around it, and a list of it
// twice gives it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "input_pieces.h"
#include "web/internal/client_address.h"

namespace {

constexpr std::string_view kPeer = "peer:192.0.2.1";

bool OnlyAddressCharacters(std::string_view text) {
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':') return false;
  }
  return true;
}

// The entries of a header, blanks trimmed.
std::vector<std::string> Entries(std::string_view header) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = header.find(',');
    out.push_back(base::TrimASCIISpace(header.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    header.remove_prefix(comma + 1);
  }
}

// The first entry when the header is there and every entry is an address.
std::optional<std::string> FirstOfAllAddresses(std::string_view header) {
  if (header.empty()) return std::nullopt;
  const std::vector<std::string> entries = Entries(header);
  for (const std::string& e : entries) {
    if (!web::IsIPAddress(e)) return std::nullopt;
    if (!OnlyAddressCharacters(e)) std::abort();
  }
  return entries.front();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // X-Forwarded-For, a NUL byte, X-Real-IP.
  const std::string_view text = fuzz::AsText(data, size);
  const auto [forwarded, real_ip] = fuzz::CutAtFirstNul(text);

  const std::string address = web::ClientAddress(forwarded, real_ip, kPeer);
  if (address != kPeer && (!web::IsIPAddress(address) || !OnlyAddressCharacters(address))) {
    std::abort();
  }
  std::optional<std::string> want = FirstOfAllAddresses(forwarded);
  if (!want) want = FirstOfAllAddresses(real_ip);
  if (address != want.value_or(std::string(kPeer))) std::abort();

  if (web::IsIPAddress(text)) {
    if (!OnlyAddressCharacters(text)) std::abort();
    const std::string list = " " + std::string(text) + "\t, " + std::string(text);
    if (web::ClientAddress(list, "", kPeer) != text) std::abort();
    if (web::ClientAddress("", list, kPeer) != text) std::abort();
  }
  return 0;
}
