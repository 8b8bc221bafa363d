#include "catalogue/record_addition.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs/testing/temp_tree.h"
#include "repository/testing/repo_fixture.h"

namespace catalogue {
namespace {

class RecordAdditionTest : public repository::testing::RepoTest {
 protected:
  // The addition of `path` to `repo`, and the sources the callback saw.
  RecordAddition Add(const models::Repository& repo, std::optional<std::string_view> path) {
    return AddRecordOnRequest(
        registry(), records::IntentJournal(nullptr), repo, path,
        [this](const fs::InternalSourcePath& source) { resolved_.push_back(source.rel); });
  }

  std::vector<std::string> resolved_;
};

// Each front step stops the addition in its order, and the source is
// reported only once resolved: the opening before the body, the body before
// the path, the path before the placement, whose own step is carried.
TEST_F(RecordAdditionTest, StopsAtEachStepInOrder) {
  struct Case {
    const char* name;
    bool root_gone;
    std::optional<std::string_view> path;
    RecordAdditionStep step;
    std::vector<std::string> resolved;
  };
  const Case cases[] = {
      {"gone root before an unreadable body", true, std::nullopt, RecordAdditionStep::kOpenDB, {}},
      {"unreadable body", false, std::nullopt, RecordAdditionStep::kInvalidBody, {}},
      {"path out of the home root", false, "../x.iso", RecordAdditionStep::kSourcePath, {}},
      {"no file at the path", false, "lib/none.iso", RecordAdditionStep::kPlace, {"lib/none.iso"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolved_.clear();
    const models::Repository repo = AddRepo("lib" + std::to_string(++n), "lib");
    if (c.root_gone) std::filesystem::remove_all(RepoPath(repo, ""));
    const RecordAddition added = Add(repo, c.path);
    ASSERT_TRUE(added.failure.has_value());
    EXPECT_EQ(added.failure->step, c.step);
    EXPECT_EQ(resolved_, c.resolved);
    if (c.step == RecordAdditionStep::kPlace) {
      EXPECT_EQ(added.failure->detail.placement_step, PlacementError::kSourceNotFound);
    }
  }
}

// A file inside the repository's root is recorded where it is.
TEST_F(RecordAdditionTest, AddsAFileInsideTheRootInPlace) {
  const models::Repository repo = AddRepo("lib", "lib");
  fs::testing::WriteFile(RepoPath(repo, "a.iso"), "image");
  const RecordAddition added = Add(repo, "lib/a.iso");
  ASSERT_FALSE(added.failure.has_value()) << added.failure->cause.message();
  EXPECT_EQ(added.source.rel, "lib/a.iso");
  EXPECT_EQ(added.record.Path, "a.iso");
  EXPECT_NE(added.record.ID, 0u);
  EXPECT_FALSE(added.copied);
  EXPECT_EQ(resolved_, std::vector<std::string>{"lib/a.iso"});
}

}  // namespace
}  // namespace catalogue
