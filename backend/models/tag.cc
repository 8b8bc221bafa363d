/*
 * Splits a base name into ASCII word tokens and joins the kept ones with commas. Tokenize gives
 * views into the caller's string, and ExtractTagsFromFileName walks them in order. A special word
 * can therefore look one token ahead at the raw next token, digits included, before that token is
 * itself dropped.
 */
#include "models/tag.h"

#include <set>
#include <vector>

namespace models {
namespace {

// Lower-case words; built at static initialisation and only read afterwards.
const std::set<std::string, std::less<>> tagBlacklist = {"iso"};
const std::set<std::string, std::less<>> specialTags = {"centos", "ubuntu"};

// ASCII only: bytes of multi-byte UTF-8 text fall outside every range and split tokens, so
// "系统-ubuntu-20.iso" yields just ubuntu, 20 and iso.
bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsAllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // An empty string is not all digits; Tokenize never yields one anyway.
  return !s.empty();
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The views point into `name`, so they stay valid only as long as its storage does.
std::vector<std::string_view> Tokenize(std::string_view name) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < name.size()) {
    if (!IsTokenChar(name[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < name.size() && IsTokenChar(name[i])) ++i;
    tokens.push_back(name.substr(start, i - start));
  }
  return tokens;
}

}  // namespace

std::string ExtractTagsFromFileName(std::string_view base_name) {
  std::vector<std::string_view> tokens = Tokenize(base_name);
  std::string out;
  auto append = [&out](std::string_view tag) {
    if (!out.empty()) out += ',';
    out.append(tag);
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string_view token = tokens[i];
    if (IsAllDigits(token)) continue;
    std::string lower = AsciiLower(token);
    if (tagBlacklist.count(lower) > 0) continue;
    append(token);
    // The pair keeps the word's written case and uses the next token only if it is all digits.
    // "ubuntu-22.04" gives ubuntu-22, since 04 is its own dropped token; "centos-7_9" gives no
    // pair, since 7_9 holds an underscore.
    if (specialTags.count(lower) > 0 && i + 1 < tokens.size() && IsAllDigits(tokens[i + 1])) {
      append(std::string(token) + "-" + std::string(tokens[i + 1]));
    }
  }
  return out;
}

}  // namespace models
