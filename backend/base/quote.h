// Quoting and escaping of text as log lines, error texts and replies print
// it.
#pragma once

#include <string>
#include <string_view>

namespace base {

// "%q": the text in double quotes. '"' and '\\' get a backslash; printable
// characters (see IsPrintableRune) stay as they are; \a \b \f \n \r \t \v
// keep their one-letter escapes; other controls below U+0080 become \xNN,
// other unprintable code points \uNNNN (or \UNNNNNNNN above U+FFFF), in
// lower-case hex; each byte that is not part of valid UTF-8 becomes \xNN.
std::string Quote(std::string_view s);

// `s` as a log line holds a value that a request brought: each control
// character (U+0000..U+001F, U+007F..U+009F) escaped as Quote escapes it
// (\n, \r, \t, \x1b, \u0085, ...), and so each byte 0x80..0x9F that is not
// part of valid UTF-8 (\x9b: a terminal reading bytes takes it for a
// control); every other byte as it is (backslashes, quotes and the other
// bytes that are not valid UTF-8 included), without quotes around. Such a
// value can then neither end the line and forge another nor reach a
// terminal as a control sequence. Text without controls comes back as it is.
std::string EscapeControls(std::string_view s);

// "%x" of bytes: lower-case hexadecimal.
std::string HexLower(std::string_view bytes);

}  // namespace base
