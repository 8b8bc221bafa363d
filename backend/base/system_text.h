// The C library's texts for system errors and signals, written the way the
// service writes every reason: first letter in lower case
// ("no such file or directory", "killed"), acronyms kept ("RPC struct is bad").
#pragma once

#include <string>

namespace base {

// `text` (a strerror or sigdescr_np text) with its first letter lower-cased
// unless the first word is an acronym (its second letter a capital too);
// "unknown" for a null text.
std::string SystemReason(const char* text);

// SystemReason of the C library's text for an errno value.
std::string ErrnoText(int err);

}  // namespace base
