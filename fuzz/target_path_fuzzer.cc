// The path a request target is routed by, on arbitrary targets. Invariants:
// decoding never lengthens the text ("%XX" gives one byte, "%uXXXX" at most
// three); any bytes, every one written as "%XX" (either case of hex digit),
// decode back to themselves, a "?" or a blank among them included; "%uXXXX"
// gives the code point in UTF-8 and nothing for a surrogate; a target
// without "%" or "?" is its own path, blanks around it trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "web/internal/target_path.h"

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Every byte of `bytes` as "%XX"; the case of each digit follows a bit of the byte.
std::string EncodeEveryByte(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    const char* hex = (c & 0x10) != 0 ? kLowerHex : kUpperHex;
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

void CheckCodePoint(std::string_view bytes) {
  if (bytes.size() < 2) return;
  const char32_t v =
      (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
  std::string target = "/%u";
  for (int shift = 12; shift >= 0; shift -= 4) target += kUpperHex[(v >> shift) & 15];
  std::string want = "/";
  if (v < 0xD800 || v > 0xDFFF) base::AppendUtf8(v, &want);
  if (web::internal::TargetPath(target) != want) std::abort();
  // What it gives is well-formed UTF-8 of that one code point.
  if (want.size() > 1) {
    const base::DecodedRune r = base::DecodeUtf8(std::string_view(want).substr(1));
    if (!r.valid || r.rune != v || r.width != want.size() - 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string path = web::internal::TargetPath(text);
  if (path.size() > text.size()) std::abort();

  if (web::internal::TargetPath("/" + EncodeEveryByte(text)) != "/" + std::string(text)) {
    std::abort();
  }
  // Encoded bytes and a query after them: the query is not the path's.
  if (web::internal::TargetPath("/" + EncodeEveryByte(text) + "?" + std::string(text)) !=
      "/" + std::string(text)) {
    std::abort();
  }
  CheckCodePoint(text);

  if (text.find_first_of("%?") == std::string_view::npos && path != TrimBlanks(text)) {
    std::abort();
  }
  return 0;
}
