/*
 * Picks a reply content type for a file: a known extension of the base name wins, otherwise up to
 * the first 512 bytes are scanned for control bytes. DetectFileContentType reads those bytes with
 * pread at offset 0, so the descriptor's own file position is left unchanged.
 */
#include "web/content_type.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace web {
namespace {

// The bytes the content type is detected from.
constexpr uint64_t kHeadBytes = 512;

// One pread, retried only on EINTR. A short read shrinks the string to what arrived, and a failed
// one leaves it empty, which DetectContentType answers as text. A size of 0 asks for zero bytes.
std::string ReadHead(int fd, uint64_t size) {
  std::string head(static_cast<size_t>(std::min(size, kHeadBytes)), '\0');
  ssize_t got;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return head;
}

constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Control bytes other than tab, line feed, form feed, carriage return and escape. Bytes from 0x80
// up count as text, so UTF-8 passes.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// The extension is taken from the last '.' after the last '/' and lowercased: "docs/Report.PDF"
// gives ".pdf"; "a.tar.gz" gives the unlisted ".gz" and falls to sniffing; "a.d/file" has no
// extension.
std::string DetectContentType(std::string_view file_name, std::string_view head) {
  const size_t slash = file_name.find_last_of('/');
  const std::string_view base =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot != std::string_view::npos) {
    const std::string ext = Lower(base.substr(dot));
    for (const auto& [e, type] : kByExtension) {
      if (ext == e) return std::string(type);
    }
  }
  if (head.empty()) return "text/plain; charset=utf-8";
  for (unsigned char c : head.substr(0, 512)) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string DetectFileContentType(std::string_view file_name, int fd, uint64_t size) {
  return DetectContentType(file_name, ReadHead(fd, size));
}

}  // namespace web
