// Reading the kernel's mount table ("/proc/mounts" format): one mount per
// line, fields separated by blanks or tabs, the mount point second. Inside a
// field the kernel writes a blank, a tab, a line feed and a backslash as the
// octal escapes \040, \011, \012 and \134.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sys {

// The text cut at each line feed; the piece after the last line feed is a
// line when it is not empty; empty lines between line feeds count as lines.
std::vector<std::string> splitLines(std::string_view text);

// The maximal runs of characters other than the blank and the tab; every
// other character, other white space included, belongs to a field.
std::vector<std::string> splitFields(std::string_view line);

// A field with its octal escapes (a backslash and three octal digits, such as
// \040) turned back into their bytes; any other backslash stays as written.
std::string decodeMountTableField(std::string_view field);

// Whether the line has at least two fields and its second field, decoded,
// equals `mount_point` byte for byte.
bool containsMountPoint(std::string_view line, std::string_view mount_point);

// Whether any line of the table text lists `mount_point` as its mount point.
bool mountTableListsMountPoint(std::string_view table, std::string_view mount_point);

}  // namespace sys
