#include "handlers/record_list_json.h"

#include "json/json.h"

namespace handlers {

void appendJSONString(std::string_view s, std::string* out) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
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
