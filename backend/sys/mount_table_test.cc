/*
 * Table-driven tests pin the edge behaviour of the mount-table helpers: where text splits into
 * lines, which characters separate fields, which escapes decode and which stay, and how the second
 * field is matched. Each table pairs an input with the exact expected vector or string, and each
 * failure prints its input, so a change to the splitting rules shows up as a named case.
 */
#include "sys/mount_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sys {
namespace {

TEST(SplitLinesTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // The last case shows that a carriage return before a line feed stays in the line, since only
  // the line feed cuts.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitLines(c.text), c.lines) << "text: " << c.text;
}

TEST(SplitFieldsTest, Table) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  };
  // The last case is a real mount line whose escape stays encoded: splitFields only cuts, and
  // decoding is a separate step.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t ", {}},
      {"a b", {"a", "b"}},
      {"  a\t\tb  c ", {"a", "b", "c"}},
      {"a\rb\vc", {"a\rb\vc"}},  // only blanks and tabs separate
      {"/dev/loop0 /home/x\\040y iso9660 ro 0 0",
       {"/dev/loop0", "/home/x\\040y", "iso9660", "ro", "0", "0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitFields(c.line), c.fields) << "line: " << c.line;
}

TEST(DecodeMountTableFieldTest, Table) {
  struct Case {
    std::string field;
    std::string decoded;
  };
  // The digits 8 and 9 are not octal, so \089 is kept, and a backslash at the very end survives
  // unchanged.
  const std::vector<Case> cases = {
      {"/plain/path", "/plain/path"},       {"/a\\040b", "/a b"},
      {"/tab\\011here", "/tab\there"},      {"/nl\\012here", "/nl\nhere"},
      {"/back\\134slash", "/back\\slash"},  {"\\040\\040", "  "},
      {"/short\\04", "/short\\04"},  // too few digits: kept as written
      {"/notoctal\\089", "/notoctal\\089"}, {"/end\\", "/end\\"},
      {"/big\\777", "/big\\777"},  // beyond one byte: kept
  };
  for (const Case& c : cases) EXPECT_EQ(decodeMountTableField(c.field), c.decoded) << c.field;
}

TEST(ContainsMountPointTest, ComparesTheDecodedSecondField) {
  EXPECT_TRUE(containsMountPoint("/dev/loop0 /home/a iso9660 ro 0 0", "/home/a"));
  // A trailing slash makes a different mount point, since the comparison is byte for byte with no
  // path normalising.
  EXPECT_FALSE(containsMountPoint("/dev/loop0 /home/a iso9660 ro 0 0", "/home/a/"));
  EXPECT_FALSE(containsMountPoint("/home/a", "/home/a"));  // a single field
  EXPECT_TRUE(containsMountPoint("/dev/loop1 /home/my\\040disc iso9660 ro 0 0", "/home/my disc"));
  // The escaped spelling does not match, which proves the second field is decoded before it is
  // compared.
  EXPECT_FALSE(
      containsMountPoint("/dev/loop1 /home/my\\040disc iso9660 ro 0 0", "/home/my\\040disc"));
}

TEST(MountTableListsMountPointTest, AnyLine) {
  // The table mixes an empty line, an escaped mount point and a last line without a line feed;
  // "/home/u" is only a prefix of a listed mount point, not one itself.
  const std::string table =
      "proc /proc proc rw 0 0\n"
      "\n"
      "/dev/loop3 /home/u/Disc\\040One iso9660 ro,nosuid,nodev 0 0\n"
      "/dev/sda1 / ext4 rw 0 0";
  EXPECT_TRUE(mountTableListsMountPoint(table, "/home/u/Disc One"));
  EXPECT_TRUE(mountTableListsMountPoint(table, "/"));
  EXPECT_FALSE(mountTableListsMountPoint(table, "/home/u"));
  // Empty text has no lines, so no mount point is ever listed.
  EXPECT_FALSE(mountTableListsMountPoint("", "/"));
}

}  // namespace
}  // namespace sys
