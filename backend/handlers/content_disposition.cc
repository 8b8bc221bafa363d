#include "handlers/content_disposition.h"

namespace handlers {
namespace {

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string buildAttachmentContentDisposition(std::string_view file_name) {
  std::string out;
  if (isASCII(file_name)) {
    out.reserve(file_name.size() + 24);
    out.append("attachment; filename=\"");
    for (char c : file_name) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    return out;
  }
  // A plus sign would be saved literally by browsers: RFC 8187 values are
  // percent-encoded octets, not form-encoded text, so a space is "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(file_name.size() * 3 + 30);
  out.append("attachment; filename*=UTF-8''");
  for (char ch : file_name) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace handlers
