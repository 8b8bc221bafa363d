// The content type of a served file when the caller names none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace web {

// By the file name's extension where it is a well-known one (".json",
// ".html", ".png", ...); otherwise from the first bytes: text without control
// bytes is "text/plain; charset=utf-8", anything else (an ISO image starts
// with zeros) "application/octet-stream".
std::string DetectContentType(std::string_view file_name, std::string_view head);

// DetectContentType for the open file `fd` of `size` bytes: its head is the
// first 512 bytes at offset 0 (fewer when the file is shorter or the read
// fails).
std::string DetectFileContentType(std::string_view file_name, int fd, uint64_t size);

}  // namespace web
