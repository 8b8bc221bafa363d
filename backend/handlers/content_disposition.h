// The Content-Disposition header of file downloads, shared by every download
// endpoint so that a file name travels the same way whichever one serves it.
#pragma once

#include <string>
#include <string_view>

namespace handlers {

// "attachment; ..." for a file saved under `file_name`:
//   * every byte below 0x80, none misread (below): attachment;
//     filename="<name>" with each backslash and double quote preceded by a
//     backslash;
//   * every byte below 0x80, some misread: the same quoted form with each
//     misread byte replaced by "_", then "; " and the extended form below of
//     the whole name (RFC 6266 section 4.3: clients that know the extended
//     form take it, others the plain one);
//   * otherwise only the extended form (RFC 8187) attachment;
//     filename*=UTF-8''<name>, the name's bytes percent-encoded: ASCII
//     letters, digits and "-", "_", ".", "~" stay, every other byte (a space
//     included, as "%20") becomes "%" and two upper-case hexadecimal digits.
// Misread bytes are control bytes other than tab (0x01-0x1F and 0x7F), which
// a header field value cannot hold, and a "%" followed by two hexadecimal
// digits, which clients decode as an escaped byte.
std::string buildAttachmentContentDisposition(std::string_view file_name);

}  // namespace handlers
