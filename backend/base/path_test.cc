/*
 * Table tests for the lexical path helpers. Each case pairs an input with the expected result, and
 * the loops also check properties that hold for every result: Clean is idempotent, and Rel's
 * answer joined to base leads back to the cleaned target. Rel's failing cases check both the error
 * kind and the exact message text.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/status_matchers.h"

namespace base {
namespace {

using base::testing::IsOk;
using ::testing::Not;

// An input path and the result expected from the function under test, shared by the Clean, Base,
// Dir and Ext tables.
struct PathCase {
  const char* in;
  const char* want;
};

TEST(CleanTest, GivesTheShortestEquivalentPath) {
  // Tracing "abc/def/../../..": the first two ".." drop def and abc and leave nothing, so the
  // third has nothing to drop and is kept, giving "..". The rooted "/abc/def/../../.." keeps only
  // "/", since ".." never climbs past the root.
  const PathCase cases[] = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is current dir.
      {"", "."},
      // Trailing slashes.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Double slashes.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      {"/..", "/"},
      {"/../..", "/"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"..a", "..a"},
      {"a..", "a.."},
      {".a/..b", ".a/..b"},
      {"...", "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(c.want), c.want) << c.want;
  }
}

// Empty elements are skipped rather than turned into ".": {"", ""} gives "" and {"a", ""} gives
// "a". A leading "/" element still roots the result.
TEST(JoinTest, JoinsTheNonEmptyElementsAndCleans) {
  struct Case {
    std::vector<std::string> elems;
    const char* want;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"a"}, "a"},
      {{"/"}, "/"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "a/b"}, "/a/b"},
      {{"/", ""}, "/"},
      {{"/a", "b"}, "/a/b"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"", ""}, ""},
      {{"//", "a"}, "/a"},
      {{"/a", "../../b"}, "/b"},
      {{"a", "b", "c"}, "a/b/c"},
      {{"/home", "manual_added", "x.iso"}, "/home/manual_added/x.iso"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.elems), c.want);
  // A braced list of literals picks the initializer_list overload; the vector below picks the
  // string_view overload.
  EXPECT_EQ(Join({"/r", "OS", "a.iso"}), "/r/OS/a.iso");
  std::vector<std::string_view> views = {"x", "..", "y"};
  // The views join to "x/../y", and Clean cancels "x" with "..", leaving "y".
  EXPECT_EQ(Join(views), "y");
}

// Take the case {"a/b/c", "a/c/d"}: the shared "a" is skipped, "b/c" left in base becomes "../..",
// then the target's "c/d" follows.
TEST(RelTest, LeadsFromBaseToTargetOrFails) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  };
  // Cases that fail do so for one of two reasons: exactly one side is absolute, or the target
  // needs to climb above a leading ".." that Clean leaves in base.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/a/b", "/a/b/.", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/ab/cd", "/ab/c", "../c"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/b/../c", "../c"},
      {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/a/b/c/d", "/a/b/", "../.."},
      {"/a/b/c/d/", "/a/b", "../.."},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/", "/a/b", "a/b"},
      {"/kvbapp/run/mnt/home", "/kvbapp/run/mnt/home/u/x.iso", "u/x.iso"},
      // Cannot be made relative.
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    const StatusOr<std::string> got = Rel(c.base, c.target);
    if (c.want == nullptr) {
      ASSERT_THAT(got, Not(IsOk())) << c.base << " " << c.target << " gave " << *got;
      EXPECT_EQ(got.status().kind(), ErrorKind::kInvalid);
      // The message names the target first and then the base, matching the order in Rel's error
      // lambda.
      EXPECT_EQ(got.status().message(),
                std::string("Rel: can't make ") + c.target + " relative to " + c.base);
    } else {
      ASSERT_THAT(got, IsOk()) << c.base << " " << c.target << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
      // Joining the answer to base leads back to target.
      EXPECT_EQ(Join({c.base, *got}), Clean(c.target)) << c.base << " " << c.target;
    }
  }
}

// Only trailing slashes are stripped, and "." elements are not resolved, so "/." gives ".".
TEST(BaseTest, GivesTheLastElement) {
  const PathCase cases[] = {
      {"", "."},        {".", "."},       {"/.", "."},        {"/", "/"},
      {"////", "/"},    {"x/", "x"},      {"abc", "abc"},     {"abc/def", "def"},
      {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}, {"/home/u/", "u"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base(c.in), c.want) << c.in;
}

// Dir cleans everything before the last slash, so "/a//b/../c/d" gives "/a/c" and "/." gives "/".
TEST(DirTest, GivesAllButTheLastElementCleaned) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"/.", "/"},
      {"/", "/"},
      {"////", "/"},
      {"/foo", "/"},
      {"x/", "x"},
      {"abc", "."},
      {"abc/def", "abc"},
      {"a/b/.x", "a/b"},
      {"a/b/c.", "a/b"},
      {"a/b/c.x", "a/b"},
      {"/a//b/../c/d", "/a/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dir(c.in), c.want) << c.in;
}

// The dot is kept and case is left as it is. A leading dot counts as an extension, as in
// ".hidden".
TEST(ExtTest, GivesTheLastElementFromItsLastDot) {
  const PathCase cases[] = {
      {"path.iso", ".iso"},    {"path.tar.gz", ".gz"}, {"a.dir/b", ""},
      {"a.dir/b.iso", ".iso"}, {"a.dir/", ""},         {"", ""},
      {"disk.ISO", ".ISO"},    {".hidden", ".hidden"}, {"name.", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Ext(c.in), c.want) << c.in;
}

// Only the first character decides, and "" is not absolute.
TEST(IsAbsTest, Cases) {
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/usr/bin/gcc"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs(".."));
  EXPECT_FALSE(IsAbs("usr/bin/gcc"));
}

}  // namespace
}  // namespace base
