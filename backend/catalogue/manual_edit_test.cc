/*
 * Table-driven tests of the string rules of the manual edit: the request rules and their order,
 * name sanitizing, the entertainment prefix, the name decision and the target path. No case
 * touches a file system or a database.
 */
#include "catalogue/manual_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/testing/status_matchers.h"

namespace catalogue {
namespace {

using base::testing::IsOk;

// ---- the request rules and the name and folder decisions ----

TEST(NormalizeManualEditRequest, RulesInOrder) {
  // Each row holds a request and either the expected error message or the expected normalized type
  // and mode. The want fields are unused when an error is expected.
  const struct {
    const char* type;
    const char* mode;
    const char* name;
    const char* error;  // "" when accepted
    const char* want_type;
    const char* want_mode;
  } cases[] = {
      {"  OS ", "", "", "", "os", "auto"},
      {"Entertainment", "Manual", "sub/dir/New.ISO", "", "entertainment", "manual"},
      {"others", "AUTO", "ignored", "", "others", "auto"},
      {"OS/2", "", "", "target_type must be os, entertainment or others", "", ""},
      {"", "", "", "target_type must be os, entertainment or others", "", ""},
      {"os", "rename", "", "name_mode must be auto or manual", "", ""},
      {"os", "manual", "  ", "manual_name required when name_mode is manual", "", ""},
      {"os", "manual", "new.iso.bak", "manual_name must end with .iso", "", ""},
      {"os", "manual", "new", "manual_name must end with .iso", "", ""},
      {"os", "manual", "..", "manual_name must end with .iso", "", ""},
  };
  // Error rows compare only the message; accepted rows must be ok and normalized.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "|" + c.mode + "|" + c.name);
    manualEditRepoISORequest req{c.type, c.mode, c.name};
    const base::Status st = normalizeManualEditRepoISORequest(&req);
    if (*c.error != '\0') {
      EXPECT_EQ(st.message(), c.error);
      continue;
    }
    ASSERT_THAT(st, IsOk()) << st.message();
    EXPECT_EQ(req.TargetType, c.want_type);
    EXPECT_EQ(req.NameMode, c.want_mode);
  }
}

TEST(SanitizeInputFileName, KeepsOnlyABareName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  x.iso ", "x.iso"},
      {"sub/dir/New.ISO", "New.ISO"},
      {"..\\..\\evil.iso", "evil.iso"},
      {"a/b/", "b"},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"///", ""},
      {"/etc/passwd", "passwd"},
  };
  // The cases cover trimming, nested folders, backslash traversal, trailing slashes and names that
  // leave nothing.
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeInputFileName(in), want) << in;
}

TEST(EntertainmentPathPrefixForAuto, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Games/Action/x.iso", "Games_Action"},
      {"Entertainment/Games/x.iso", "Games"},
      {"entertainment/x.iso", ""},
      {"My Games/x.iso", "My_Games"},
      {"x.iso", ""},
      {"\\Games\\x.iso", "Games"},
      {" _Fun_ /x.iso", "Fun"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(entertainmentPathPrefixForAuto(in), want) << in;
}

TEST(DecideManualEditTargetFileName, CurrentNameComesFirst) {
  // The current name ".." sanitizes to nothing, so the call fails before the valid manual name is
  // used.
  auto bad = decideManualEditTargetFileName("os", "manual", "a.iso", "x/..", "..");
  EXPECT_EQ(bad.status().message(), "current file name is empty");
  EXPECT_EQ(*decideManualEditTargetFileName("entertainment", "auto", "", "A B/x.iso", "x.iso"),
            "A_B_x.iso");
  // An "os" type gets no prefix, even in mode "auto".
  EXPECT_EQ(*decideManualEditTargetFileName("os", "auto", "", "A/x.iso", "x.iso"), "x.iso");
  EXPECT_EQ(*decideManualEditTargetFileName("others", "manual", "d/y.iso", "A/x.iso", "x.iso"),
            "y.iso");
}

TEST(BuildManualEditTargetAbs, StaysInsideTheRoot) {
  EXPECT_EQ(*buildManualEditTargetAbs("/r", "a/b/x.iso", "", "y.iso"), "/r/a/b/y.iso");
  EXPECT_EQ(*buildManualEditTargetAbs("/r", "x.iso", "", "y.iso"), "/r/y.iso");
  EXPECT_EQ(*buildManualEditTargetAbs("/r", "a/x.iso", "OS/Linux", "y.iso"), "/r/OS/Linux/y.iso");
  // The folder "../out" is refused by the root check after joining. The name ".." is refused by
  // the name check.
  EXPECT_EQ(buildManualEditTargetAbs("/r", "a/x.iso", "../out", "y.iso").status().message(),
            "target path out of repo root");
  EXPECT_EQ(buildManualEditTargetAbs("/r", "a/x.iso", "OS", "..").status().message(),
            "target file name is invalid");
}

}  // namespace
}  // namespace catalogue
