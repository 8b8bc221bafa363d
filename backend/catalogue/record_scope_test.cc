#include "catalogue/record_scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/testing/status_matchers.h"
#include "repository/testing/repo_fixture.h"

namespace catalogue {
namespace {

using base::ErrorKind;
using base::testing::StatusIs;

class RecordScopeTest : public repository::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    repo_ = AddRepo("lib", "lib");
    record_ = AddFileRecord(repo_, "a.iso", "abc");
  }
  models::Repository repo_;
  models::RepoISO record_;
};

// Both ids found: the row, the open database, the metadata row and the record.
TEST_F(RecordScopeTest, FindsTheRepositoryAndTheRecord) {
  RecordScope scope;
  const auto failed =
      OpenRecordScope(registry(), std::to_string(repo_.ID), std::to_string(record_.ID),
                      /*with_info=*/true, &scope);
  ASSERT_FALSE(failed) << failed->cause.message();
  EXPECT_EQ(scope.repo.ID, repo_.ID);
  EXPECT_FALSE(scope.repo_db.root.empty());
  EXPECT_NE(scope.repo_db.db, nullptr);
  EXPECT_FALSE(scope.info.RepoUUID.empty());  // the metadata row was ensured
  EXPECT_EQ(scope.record.ID, record_.ID);
  EXPECT_EQ(scope.record.Path, "a.iso");
}

// An id text that names nothing stops at its lookup with kNotFound; texts
// that are no unsigned decimal key name nothing.
TEST_F(RecordScopeTest, IdTextsThatNameNothingStopAtTheirLookup) {
  const std::string repo = std::to_string(repo_.ID);
  const std::string record = std::to_string(record_.ID);
  const struct {
    std::string repo_text, iso_text;
    ScopeStep want;
  } cases[] = {
      {"999", record, ScopeStep::kRepoLookup},
      {"-1", record, ScopeStep::kRepoLookup},
      {" " + repo, record, ScopeStep::kRepoLookup},
      {"18446744073709551616", record, ScopeStep::kRepoLookup},
      {repo, "999", ScopeStep::kRecordLookup},
      {repo, "x", ScopeStep::kRecordLookup},
      {repo, "", ScopeStep::kRecordLookup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo_text + " / " + c.iso_text);
    RecordScope scope;
    const auto failed =
        OpenRecordScope(registry(), c.repo_text, c.iso_text, /*with_info=*/true, &scope);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, c.want);
    EXPECT_THAT(failed->cause, StatusIs(ErrorKind::kNotFound));
  }
}

// A service names its own step for each scope step.
TEST_F(RecordScopeTest, StoppedInScopeTakesTheServicesOwnStep) {
  enum class Own { kA, kB, kC, kD };
  struct Outcome {
    std::optional<base::StepFailure<Own>> failure;
  };
  const base::StepFailure<ScopeStep> failed{ScopeStep::kRepoInfo, base::IOError("disk")};
  const Outcome out =
      StoppedInScope(Outcome{}, failed, std::array{Own::kA, Own::kB, Own::kC, Own::kD});
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->step, Own::kC);
  EXPECT_THAT(out.failure->cause, StatusIs(ErrorKind::kIO));
}

}  // namespace
}  // namespace catalogue
