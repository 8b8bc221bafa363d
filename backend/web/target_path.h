// Internal to the HTTP layer: the path a request target is routed by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web::internal {

// The target's path: the text before its first "?" (blanks around it
// trimmed), percent-decoded: "%XX" is a byte, "%uXXXX" a code point in
// UTF-8 (nothing for a surrogate), any other "%" stays as it is; "+" stays.
// Empty pieces between "?"s are skipped; nullopt when the target holds more
// than one non-empty piece after its path ("/a?b?c"), which is refused.
std::optional<std::string> TargetPath(std::string_view target);

}  // namespace web::internal
