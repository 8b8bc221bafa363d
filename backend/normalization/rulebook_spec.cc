/*
 * Whole-text RE2 checks for book names and versions; each pattern is compiled once in a
 * function-local static and shared by every later call.
 */
#include "normalization/rulebook_spec.h"

#include <re2/re2.h>

#include <string_view>

namespace normalization {
namespace {

const RE2& BookNameSafePattern() {
  static const RE2 pattern("^[a-z0-9][a-z0-9-]*$");
  return pattern;
}

const RE2& BookVersionPattern() {
  static const RE2 pattern("^v[0-9]+$");
  return pattern;
}

}  // namespace

bool IsSafeBookName(std::string_view name) {
  // FullMatch anchors the whole text, so "a/b" or "v1x" fail.
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), BookNameSafePattern());
}

bool IsBookVersion(std::string_view version) {
  return RE2::FullMatch(re2::StringPiece(version.data(), version.size()), BookVersionPattern());
}

}  // namespace normalization
