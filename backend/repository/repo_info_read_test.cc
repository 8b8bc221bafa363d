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

class RepoInfoReadTest : public testing::RepoTest {};

// The registry row takes the metadata row's uuid as the read brings its
// cache in step.
TEST_F(RepoInfoReadTest, ReadBringsTheRegistryRowInStep) {
  const models::Repository lib = AddRepo("lib", "lib");
  const RepoInfoRead read = ReadBoundRepoInfo(registry(), lib, OpenRepo(lib));
  ASSERT_FALSE(read.failure) << read.failure->cause.message();
  EXPECT_FALSE(read.info.RepoUUID.empty());
  EXPECT_EQ(platform_.Reload(lib.ID).RepoUUID, read.info.RepoUUID);
}

TEST_F(RepoInfoReadTest, AnotherUUIDStopsAtTheBinding) {
  const models::Repository lib = AddRepo("lib", "lib");
  models::Repository other_uuid = platform_.Reload(lib.ID);
  other_uuid.RepoUUID = "another-uuid";
  ASSERT_THAT(platform_.main_db().Save(other_uuid), IsOk());
  // The metadata row names another uuid than the registry row.
  const RepoInfoRead read = ReadBoundRepoInfo(registry(), other_uuid, OpenRepo(other_uuid));
  ASSERT_TRUE(read.failure);
  EXPECT_EQ(read.failure->step, RepoInfoReadStep::kBinding);
  EXPECT_THAT(read.failure->cause, StatusIs(ErrorKind::kConflict));
}

}  // namespace
}  // namespace repository
