// Which Unicode code points print as themselves in quoted text.
#pragma once

namespace base {

// True for letters, marks, numbers, punctuation, symbols and the ASCII blank;
// false for controls, format characters, other spaces, surrogates, private use
// and unassigned code points (the set Quote writes as is; the rest it escapes).
bool IsPrintableRune(char32_t r);

}  // namespace base
