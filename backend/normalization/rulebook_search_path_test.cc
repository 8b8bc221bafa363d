/*
 * Tests name and version validation, candidate order and the existence probe. The assertions rely
 * on the fixture pointing the variable at rules_ and the working directory at work_.
 */
#include "normalization/rulebook_search_path.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/status_matchers.h"
#include "normalization/testing/rulebook_dir.h"

namespace normalization {
namespace {

using base::testing::IsOk;
using testing::kBookB;
using ::testing::Not;
using testing::ProviderTest;

TEST_F(ProviderTest, FilePathChecksPatternsAndSearchesInOrder) {
  // Rejections: "bad_name" (underscore), "../etc" (dot and slash), "-x" (leading hyphen), "" (at
  // least one character needed), "1" (no leading v), and a version with slashes.
  struct Bad {
    const char* name;
    const char* version;
    const char* error;
  } bad[] = {
      {"bad_name", "v1", "invalid rulebook_name"},  {"../etc", "v1", "invalid rulebook_name"},
      {"-x", "v1", "invalid rulebook_name"},        {"", "v1", "invalid rulebook_name"},
      {"x", "1", "invalid rulebook_version"},       {"x", "v1/../../a", "invalid rulebook_version"},
      {"bad name", "nope", "invalid rulebook_name"}};
  // The last entry has both fields bad and expects the name error, because the name is checked
  // first.
  for (const Bad& b : bad) {
    auto path = BuildRuleBookFilePath(b.name, b.version);
    ASSERT_THAT(path, Not(IsOk())) << b.name;
    EXPECT_EQ(path.status().message(), b.error);
  }

  const std::vector<std::string> candidates =
      BuildRuleBookPathCandidates("normalization/rules/a.v1.json");
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], (rules_ / "a.v1.json").string());
  // The program directory depends on where the test binary lives, so only the suffix is checked.
  EXPECT_TRUE(candidates[1].ends_with("/normalization/rules/a.v1.json"));
  EXPECT_EQ(candidates[2], "normalization/rules/a.v1.json");

  // Nothing exists: the first candidate.
  EXPECT_EQ(*BuildRuleBookFilePath(" A ", " V1 "), (rules_ / "a.v1.json").string());
  // Only the working directory's copy exists: that one.
  WriteFile(work_ / "normalization/rules/a.v1.json", kBookB);
  // Neither the environment nor the program-directory copy exists, so the third, relative
  // candidate is found.
  EXPECT_EQ(*BuildRuleBookFilePath("a", "v1"), "normalization/rules/a.v1.json");
  // The environment's directory wins.
  WriteFile(rules_ / "a.v1.json", kBookB);
  EXPECT_EQ(*BuildRuleBookFilePath("a", "v1"), (rules_ / "a.v1.json").string());

  // A blank variable counts as unset.
  ::setenv(kRuleBookDirEnv, "   ", 1);
  // "   " trims to empty, which drops the environment candidate and leaves two.
  EXPECT_EQ(BuildRuleBookPathCandidates("normalization/rules/a.v1.json").size(), 2u);
  EXPECT_EQ(GetRuleBookSearchGlob(), "normalization/rules/*.json");
}

}  // namespace
}  // namespace normalization
