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

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A control byte that a header field value cannot hold (tab it can).
bool isForbiddenControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Whether the byte at name[i] would be misread inside the quoted form: a
// forbidden control byte, or a "%" that clients decode together with the
// two hexadecimal digits after it.
bool isMisreadAt(std::string_view name, size_t i) {
  if (isForbiddenControl(static_cast<unsigned char>(name[i]))) return true;
  return name[i] == '%' && i + 2 < name.size() && isHexDigit(name[i + 1]) &&
         isHexDigit(name[i + 2]);
}

bool hasMisreadByte(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (isMisreadAt(name, i)) return true;
  }
  return false;
}

// filename="<name>", each backslash and double quote preceded by a
// backslash, each misread byte replaced by "_".
void appendQuotedFilename(std::string* out, std::string_view name) {
  out->append("filename=\"");
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (isMisreadAt(name, i)) {
      out->push_back('_');
      continue;
    }
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// filename*=UTF-8''<name>, the name's bytes percent-encoded (RFC 8187).
// A plus sign would be saved literally by browsers: RFC 8187 values are
// percent-encoded octets, not form-encoded text, so a space is "%20".
void appendExtendedFilename(std::string* out, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->append("filename*=UTF-8''");
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out->push_back(ch);
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

std::string buildAttachmentContentDisposition(std::string_view file_name) {
  std::string out = "attachment; ";
  out.reserve(file_name.size() * 4 + 48);
  if (!isASCII(file_name)) {
    appendExtendedFilename(&out, file_name);
  } else if (hasMisreadByte(file_name)) {
    // The plain form first, for clients that know only it; those that know
    // both take the extended one (RFC 6266 section 4.3).
    appendQuotedFilename(&out, file_name);
    out.append("; ");
    appendExtendedFilename(&out, file_name);
  } else {
    appendQuotedFilename(&out, file_name);
  }
  return out;
}

}  // namespace handlers
