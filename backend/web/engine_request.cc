/*
 * Writes a parsed request as the text the engine reads: request line with HTTP/1.0 or 1.1, fields
 * minus framing and the answered expectation, shielded names renamed, then the body's
 * Content-Length and the body.
 */
#include "web/engine_request.h"

#include "base/strings.h"
#include "web/connection.h"

namespace web::internal {

int WriteEngineRequest(const ParsedRequest& request, const FramingLimits& limits,
                       std::string* out) {
  std::string& text = *out;
  text.clear();
  text.reserve(request.target.size() + request.body.size() + 64 * (request.fields.size() + 2));
  text.append(request.method).append(" ").append(request.target);
  text.append(request.version_minor == 0 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& [name, value] : request.fields) {
    if (base::EqualFoldASCII(name, "Content-Length") ||
        base::EqualFoldASCII(name, "Transfer-Encoding") ||
        (base::EqualFoldASCII(name, "Expect") && base::EqualFoldASCII(value, "100-continue"))) {
      continue;
    }
    // Only renamed lines are checked against the line limit, because renaming can lengthen a line
    // beyond what arrived.
    const std::string_view rename = ShieldedName(name);
    if (!rename.empty() && rename.size() + 2 + value.size() > limits.max_header_line_bytes) {
      return 431;
    }
    text.append(rename.empty() ? std::string_view(name) : rename).append(": ").append(value);
    text.append("\r\n");
  }
  // The head limit is checked before the Content-Length line and body are appended.
  if (text.size() > limits.max_head_bytes) return 431;
  text.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n\r\n");
  text.append(request.body);
  return 0;
}

}  // namespace web::internal
