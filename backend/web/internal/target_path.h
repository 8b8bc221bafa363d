// The path a request target is routed by.
#pragma once

#include <string>
#include <string_view>

namespace web::internal {

// The target's path: the text before its first "?" (blanks around it
// trimmed), percent-decoded: "%XX" is a byte, "%uXXXX" a code point in
// UTF-8 (nothing for a surrogate), any other "%" stays as it is; "+" stays.
// The path is the first piece between "?"s that is not empty (blanks
// aside); what follows it is the query, whose "?"s are its own.
std::string TargetPath(std::string_view target);

}  // namespace web::internal
