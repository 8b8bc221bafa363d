// The Content-Disposition header of file downloads, shared by every download
// endpoint so that a file name travels the same way whichever one serves it.
#pragma once

#include <string>
#include <string_view>

namespace handlers {

// "attachment; ..." for a file saved under `file_name`:
//   * every byte below 0x80: attachment; filename="<name>" with each
//     backslash and double quote preceded by a backslash;
//   * otherwise only the RFC 8187 form attachment; filename*=UTF-8''<name>,
//     the name's bytes percent-encoded: ASCII letters, digits and "-", "_",
//     ".", "~" stay, every other byte (a space included, as "%20") becomes "%"
//     and two upper-case hexadecimal digits.
// Carriage returns and line feeds of a pure ASCII name are left to the HTTP
// layer, which writes them as blanks in every header value.
std::string buildAttachmentContentDisposition(std::string_view file_name);

}  // namespace handlers
