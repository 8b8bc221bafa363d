/*
 * Plain text forms for numbers, lists and maps, built with snprintf and string appends; the int64
 * map converts each value with std::to_string and reuses the string-map form.
 */
#include "base/format.h"

#include <cstdio>

namespace base {

std::string ZeroPad(int64_t v, int width) {
  char buf[64];
  // The width comes from the argument list. The sign counts inside the width, so -42 at width 6
  // gives "-00042", and a value wider than width prints in full.
  std::snprintf(buf, sizeof(buf), "%0*lld", width, static_cast<long long>(v));
  return buf;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += v;
  }
  out.push_back(']');
  return out;
}

std::string FormatMap(const std::map<std::string, int64_t>& m) {
  std::map<std::string, std::string> texts;
  // Both maps sort by key, so the key order is unchanged.
  for (const auto& [k, v] : m) texts.emplace(k, std::to_string(v));
  return FormatMap(texts);
}

}  // namespace base
