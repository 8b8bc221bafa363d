// The kernel's mount table as the loop mount reads it, on arbitrary table
// text. Input: the table, a NUL byte, a mount point. Invariants: the lines
// joined by line feeds are the text (less a last line feed); the fields of
// a line hold no blank or tab and together are the line without them; a
// decoded field is never longer than the field; a mount point written with
// the kernel's escapes (blank, tab, line feed and backslash in octal) decodes
// to itself and is found on a line that lists it second, in any table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "input_pieces.h"
#include "sys/mount_table.h"

namespace {

// A field as the kernel writes it.
std::string Escape(std::string_view field) {
  std::string out;
  for (char c : field) {
    switch (c) {
      case ' ':
        out += "\\040";
        break;
      case '\t':
        out += "\\011";
        break;
      case '\n':
        out += "\\012";
        break;
      case '\\':
        out += "\\134";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void CheckLines(std::string_view table) {
  const std::vector<std::string> lines = sys::splitLines(table);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i == 0 ? "" : "\n") + lines[i];
  const bool ends = !table.empty() && table.back() == '\n';
  if ((ends ? joined + "\n" : joined) != table) std::abort();

  for (const std::string& line : lines) {
    std::string kept;
    for (char c : line) {
      if (c != ' ' && c != '\t') kept += c;
    }
    std::string together;
    for (const std::string& field : sys::splitFields(line)) {
      if (field.empty() || field.find_first_of(" \t") != std::string::npos) std::abort();
      if (sys::decodeMountTableField(field).size() > field.size()) std::abort();
      together += field;
    }
    if (together != kept) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [table, mount_point] = fuzz::CutAtFirstNul(fuzz::AsText(data, size), "/mnt/disc");

  CheckLines(table);
  (void)sys::mountTableListsMountPoint(table, mount_point);

  const std::string escaped = Escape(mount_point);
  if (sys::decodeMountTableField(escaped) != mount_point) std::abort();
  if (mount_point.empty()) return 0;  // an empty field is no field
  const std::string line = "/dev/loop0 " + escaped + " iso9660 ro,nosuid,nodev 0 0";
  if (!sys::containsMountPoint(line, mount_point)) std::abort();
  if (!sys::mountTableListsMountPoint(std::string(table) + "\n" + line + "\n", mount_point)) {
    std::abort();
  }
  return 0;
}
