#include "repository/repo_info_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/status_matchers.h"
#include "repository/testing/repo_fixture.h"

namespace repository {
namespace {

using base::ErrorKind;
using base::testing::IsOk;
using base::testing::StatusIs;
using ::testing::Not;

class RepoInfoReadTest : public testing::RepoTest {};

// The registry row takes the metadata row's uuid as the read brings its
// cache in step.
TEST_F(RepoInfoReadTest, ReadBringsTheRegistryRowInStep) {
  const models::Repository lib = AddRepo("lib", "lib");
  const RepoInfoRead read = ReadBoundRepoInfo(platform_.main_db_ptr(), lib, OpenRepo(lib));
  ASSERT_FALSE(read.failure) << read.failure->cause.message();
  EXPECT_FALSE(read.info.RepoUUID.empty());
  EXPECT_EQ(platform_.Reload(lib.ID).RepoUUID, read.info.RepoUUID);
}

TEST_F(RepoInfoReadTest, FailuresStopAtTheirStep) {
  const models::Repository lib = AddRepo("lib", "lib");
  models::Repository other_uuid = platform_.Reload(lib.ID);
  other_uuid.RepoUUID = "another-uuid";
  ASSERT_THAT(platform_.main_db().Save(other_uuid), IsOk());
  {
    SCOPED_TRACE("the metadata row names another uuid than the registry row");
    const RepoInfoRead read =
        ReadBoundRepoInfo(platform_.main_db_ptr(), other_uuid, OpenRepo(other_uuid));
    ASSERT_TRUE(read.failure);
    EXPECT_EQ(read.failure->step, RepoInfoReadStep::kBinding);
    EXPECT_THAT(read.failure->cause, StatusIs(ErrorKind::kConflict));
  }
  {
    SCOPED_TRACE("no main database");
    const RepoDatabase scoped = OpenRepo(lib);
    const RepoInfoRead read = ReadBoundRepoInfo(nullptr, lib, scoped);
    ASSERT_TRUE(read.failure);
    EXPECT_EQ(read.failure->step, RepoInfoReadStep::kMainDB);
    EXPECT_THAT(read.failure->cause, Not(IsOk()));
  }
}

}  // namespace
}  // namespace repository
