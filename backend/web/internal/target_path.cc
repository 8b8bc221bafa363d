/*
 * Takes the routing path from a request target. TargetPath trims each piece before a '?' and picks
 * the first piece that is not empty, then Decode percent-decodes it with HexAt reading the hex
 * digits.
 */
#include "web/internal/target_path.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace web::internal {
namespace {

// The value of `count` hex digits at `at`; -1 when they are not all there.
int HexAt(std::string_view s, size_t at, size_t count) {
  if (at + count > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    const int d = base::HexDigitValue(s[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' that is the last byte, or that lacks enough hex digits after it, falls through and is
    // copied unchanged.
    if (s[i] == '%' && i + 1 < s.size()) {
      if (s[i + 1] == 'u') {
        const int v = HexAt(s, i + 2, 4);
        if (v >= 0) {
          // A surrogate has no UTF-8 form and gives nothing.
          base::AppendUtf8(static_cast<char32_t>(v), &out, base::NonScalar::kDrop);
          // Skips the 'u' and the four digits, and the loop's ++i passes the '%'. For '%u00e9', i
          // moves on by 6 in all.
          i += 5;
          continue;
        }
      } else {
        const int v = HexAt(s, i + 1, 2);
        if (v >= 0) {
          out.push_back(static_cast<char>(v));
          i += 2;
          continue;
        }
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string TargetPath(std::string_view target) {
  while (true) {
    const size_t q = target.find('?');
    const std::string_view piece = TrimBlanks(target.substr(0, q));
    if (!piece.empty()) return Decode(piece);
    if (q == std::string_view::npos) return {};
    target.remove_prefix(q + 1);
  }
}

}  // namespace web::internal
