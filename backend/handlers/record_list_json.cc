#include "handlers/record_list_json.h"

#include <array>

#include "json/json.h"

namespace handlers {
namespace {

// Bytes the reply writer writes as they are: printable ASCII except '"',
// '\\', '<', '>' and '&'.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

}  // namespace

void appendJSONString(std::string_view s, std::string* out) {
  for (char ch : s) {
    if (!kPlainBytes[static_cast<unsigned char>(ch)]) {
      // Escapes, UTF-8 checks and replacement characters are the reply
      // writer's; only the common plain case is done here.
      out->append(json::Serialize(json::Value(std::string(s))));
      return;
    }
  }
  out->push_back('"');
  out->append(s);
  out->push_back('"');
}

}  // namespace handlers
