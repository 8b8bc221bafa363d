/*
 * Parses mount-table text into lines and blank-or-tab separated fields, decodes the kernel's
 * three-digit octal escapes in a field, and tells whether any line names a given mount point in
 * its second field. mountTableListsMountPoint drives the chain: splitLines, then
 * containsMountPoint on each line, which in turn calls splitFields and decodeMountTableField; no
 * state is kept between calls.
 */
#include "sys/mount_table.h"

namespace sys {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The loop stops once start reaches the end, so text ending in a line feed yields no trailing
  // empty line, while a line feed right after another still ends an empty line.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Only a nonempty run is kept, so leading, trailing or repeated blanks add no empty field.
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  return fields;
}

namespace {

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string decodeMountTableField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The bound i + 3 < size makes sure three characters follow the backslash before any is read;
    // a backslash at the end or before fewer digits falls through and is copied.
    if (field[i] == '\\' && i + 3 < field.size() && isOctalDigit(field[i + 1]) &&
        isOctalDigit(field[i + 2]) && isOctalDigit(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // Three octal digits reach 0777 = 511, so values above 255 do not fit a byte and the whole
      // escape is kept as written; for \040 the value is 0*64 + 4*8 + 0 = 32.
      if (value <= 0xff) {
        out.push_back(static_cast<char>(value));
        // Skips the three digits; the loop's ++i then passes the last of them.
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool containsMountPoint(std::string_view line, std::string_view mount_point) {
  const std::vector<std::string> fields = splitFields(line);
  return fields.size() >= 2 && decodeMountTableField(fields[1]) == mount_point;
}

bool mountTableListsMountPoint(std::string_view table, std::string_view mount_point) {
  for (const std::string& line : splitLines(table)) {
    if (containsMountPoint(line, mount_point)) return true;
  }
  return false;
}

}  // namespace sys
