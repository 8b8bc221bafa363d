/*
 * Table-driven tests for the repository path helpers: each case feeds one input to a normalizer,
 * and ExpectResult checks either the cleaned value or the exact error text and its kind. The
 * tables fix trimming, backslash-to-slash conversion, '.' and '..' resolution, and refusal of
 * traversal above the start and of NUL bytes. They also cover the containment test
 * isPathWithinRoot, and absolutePath is checked against the working directory of the test run.
 */
#include "fs/repo_path.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "base/testing/status_matchers.h"

namespace fs {
namespace {

using base::testing::IsOk;
using ::testing::Not;

// Expected outcome: either a value or an error text.
struct Want {
  std::string value;
  // When this is non-empty, `value` is ignored.
  std::string error;  // non-empty: an error with this text is wanted
};

void ExpectResult(const base::StatusOr<std::string>& got, const Want& want, const std::string& in) {
  if (!want.error.empty()) {
    // ASSERT stops this helper on an unexpected success, so the status checks below never read a
    // value as an error; the unwanted value is printed for diagnosis.
    ASSERT_THAT(got, Not(IsOk())) << "input [" << in << "] gave [" << (got.ok() ? *got : "") << "]";
    EXPECT_EQ(got.status().message(), want.error) << "input [" << in << "]";
    // Each refusal, traversal and NUL included, must be of kind kInvalid, not just carry the right
    // text.
    EXPECT_TRUE(got.status().Is(base::ErrorKind::kInvalid)) << "input [" << in << "]";
  } else {
    ASSERT_THAT(got, IsOk()) << "input [" << in << "]: " << got.status().message();
    EXPECT_EQ(*got, want.value) << "input [" << in << "]";
  }
}

constexpr char kTraversal[] = "path traversal is not allowed";
constexpr char kNUL[] = "NUL byte is not allowed";
constexpr char kRootRequired[] = "root_path required, use '/' for storage root";

// A result that cleans to nothing is kRootRequired unless allow_empty, while climbing above the
// start ("a/../..") fails as traversal even with allow_empty.
TEST(NormalizeRepoRootPath, Table) {
  struct Case {
    std::string in;
    bool allow_empty;
    Want want;
  };
  // "..data" is one name, not a parent step, so it passes unchanged.
  const Case cases[] = {
      {"/", false, {"/", ""}},
      {" /isos/linux/ ", false, {"isos/linux", ""}},
      {"\\isos\\x", false, {"isos/x", ""}},
      {"a/..", false, {"", kRootRequired}},
      {"a/..", true, {"", ""}},
      {"a/../..", false, {"", kTraversal}},
      {"a/../..", true, {"", kTraversal}},
      {"../x", false, {"", kTraversal}},
      {"..", false, {"", kTraversal}},
      {"//x", false, {"/x", ""}},
      {"", false, {"", kRootRequired}},
      {"   ", false, {"", kRootRequired}},
      {"", true, {"", ""}},
      {".", false, {"", kRootRequired}},
      {".", true, {"", ""}},
      {"..data", false, {"..data", ""}},
      {"a//b/./c", false, {"a/b/c", ""}},
      {"\t/ \u00a0", false, {"/", ""}},  // Unicode blanks are trimmed too
      {std::string("a\0b", 3), false, {"", kNUL}},
  };
  for (const Case& c : cases) {
    ExpectResult(normalizeRepoRootPath(c.in, c.allow_empty), c.want, c.in);
  }
}

// Unlike the root path, an empty result here is valid, and a lone "/" reads as empty.
TEST(NormalizeBrowseRelativePath, Table) {
  const std::pair<std::string, Want> cases[] = {
      {"", {"", ""}},
      {".", {"", ""}},
      {"/", {"", ""}},
      {" / ", {"", ""}},
      {"x/./y/", {"x/y", ""}},
      {"\\a\\b", {"a/b", ""}},
      {"../x", {"", kTraversal}},
      {"a/../..", {"", kTraversal}},
      {"a/..", {"", ""}},
      {std::string("x\0/../..", 8), {"", kNUL}},
  };
  for (const auto& [in, want] : cases) ExpectResult(normalizeBrowseRelativePath(in), want, in);
}

// Names are compared case-sensitively: "RemoteFS" is refused but "remotefs" is accepted.
TEST(NormalizeExternalDeviceName, Table) {
  const std::pair<std::string, Want> cases[] = {
      {"usb1", {"usb1", ""}},
      {" usb1 ", {"usb1", ""}},
      {"", {"", "external_device_name required"}},
      {"  ", {"", "external_device_name required"}},
      {"a/b", {"", "path separator is not allowed"}},
      {"a\\b", {"", "path separator is not allowed"}},
      {"/usb1", {"", "path separator is not allowed"}},
      {"..", {"", "invalid device name"}},
      {".", {"", "invalid device name"}},
      {"RemoteFS", {"", "device is not selectable"}},
      {"remotefs", {"remotefs", ""}},
      {"..data", {"..data", ""}},
      {std::string("usb\0", 4), {"", kNUL}},
  };
  for (const auto& [in, want] : cases) ExpectResult(normalizeExternalDeviceName(in), want, in);
}

TEST(IsPathWithinRoot, Table) {
  struct Case {
    std::string root, target;
    bool want;
  };
  // Containment is by whole components, so "/ab" is not within "/a".
  const Case cases[] = {
      {"/a", "/a", true},
      {"/a", "/a/b", true},
      {"/a", "/ab", false},
      {"/a", "/a/..x", false},
      {"/a", "/a/b/../..", false},
      {"/a/", "/a/b/", true},
      {"/a", "/a/./b/../c", true},
      {"/", "/etc", true},
      {"/a/b", "/a", false},
      {"/a", "/a/.hidden", true},
      // Relative paths count from the working directory on both sides.
      {"x", "x/y", true},
      {"x", "/definitely/elsewhere", false},
      // A NUL would cut the name short at the system calls.
      {"/a", std::string("/a/b\0/../../etc", 15), false},
      {std::string("/a\0", 3), "/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPathWithinRoot(c.root, c.target), c.want) << c.root << " " << c.target;
  }
}

// The expected value is built from absolutePath(".") so the test holds in any working directory.
TEST(AbsolutePath, RelativeCountsFromWorkingDirectory) {
  auto abs = absolutePath("x/../y");
  ASSERT_THAT(abs, IsOk());
  auto cwd = absolutePath(".");
  ASSERT_THAT(cwd, IsOk());
  // At the filesystem root, a plain join would give "//y", hence the special case.
  EXPECT_EQ(*abs, *cwd == "/" ? "/y" : *cwd + "/y");
  EXPECT_EQ(*absolutePath("/a//b/"), "/a/b");
}

}  // namespace
}  // namespace fs
