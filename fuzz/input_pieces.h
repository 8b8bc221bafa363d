// Cutting a fuzz input into the several texts a target takes, at NUL bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace fuzz {

// The input as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The text before the first NUL byte and the text after it; the second is
// `absent` when there is no NUL.
inline std::pair<std::string_view, std::string_view> CutAtFirstNul(std::string_view text,
                                                                   std::string_view absent = {}) {
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, absent};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

}  // namespace fuzz
