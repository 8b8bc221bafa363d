// The content type of a served file when the caller names none.
#pragma once

#include <string>
#include <string_view>

namespace web {

// By the file name's extension where it is a well-known one (".json",
// ".html", ".png", ...); otherwise from the first bytes: text without control
// bytes is "text/plain; charset=utf-8", anything else (an ISO image starts
// with zeros) "application/octet-stream".
std::string DetectContentType(std::string_view file_name, std::string_view head);

}  // namespace web
