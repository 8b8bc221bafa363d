#include "repository/file_owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "fs/testing/temp_tree.h"
#include "repository/testing/repo_fixture.h"

namespace repository {
namespace {

// The longest root that holds a path owns it; of two over one folder the
// one that is not basic; a path no root holds has no owner.
TEST(OwnerAmong, LongestRootThatHoldsThePath) {
  const std::vector<OwnerRoot> roots = {
      {1, true, "/h"}, {2, false, "/h/a"}, {3, false, "/h/a/b"}, {4, false, "/m/dev"}};
  struct Case {
    std::string path;
    uint64_t owner;  // 0: none
  };
  const Case cases[] = {
      {"/h/x.iso", 1},    {"/h", 1},           {"/h/a/x.iso", 2},
      {"/h/a", 2},        {"/h/a/b/x.iso", 3}, {"/h/a/bb/x.iso", 2},
      {"/h/ab/x.iso", 1}, {"/m/dev/x.iso", 4}, {"/m/other.iso", 0},
      {"/elsewhere", 0},  {"/hx", 0},
  };
  for (const Case& c : cases) {
    std::optional<OwnerRoot> got = ownerAmong(roots, c.path);
    EXPECT_EQ(got ? got->id : 0, c.owner) << c.path;
  }
  const std::vector<OwnerRoot> same = {{1, true, "/h"}, {5, false, "/h"}};
  EXPECT_EQ(ownerAmong(same, "/h/x.iso")->id, 5u);
  const std::vector<OwnerRoot> reversed = {{5, false, "/h"}, {1, true, "/h"}};
  EXPECT_EQ(ownerAmong(reversed, "/h/x.iso")->id, 5u);
}

class FileOwnerTest : public testing::RepoTest {};

// Asked of real locations with the test's registry: a folder of one
// repository that is a link into another's root leads to a file it does not
// own; the home root's own files belong to no internal repository.
TEST_F(FileOwnerTest, RegistryDecidesOnRealLocations) {
  const models::Repository shelf = AddRepo("shelf", "shelf");
  const models::Repository other = AddRepo("other", "other");
  fs::testing::WriteFile(home() + "/other/disc.iso", "b");
  fs::testing::WriteFile(home() + "/shelf/own.iso", "a");
  fs::testing::WriteFile(home() + "/loose.iso", "c");
  ASSERT_EQ(::symlink((home() + "/other").c_str(), (home() + "/shelf/linked").c_str()), 0);
  const std::string shelf_root = home() + "/shelf";
  const std::string other_root = home() + "/other";
  EXPECT_TRUE(rootOwnsPath(registry(), shelf_root, shelf_root + "/own.iso"));
  EXPECT_FALSE(rootOwnsPath(registry(), shelf_root, shelf_root + "/linked/disc.iso"));
  EXPECT_TRUE(rootOwnsPath(registry(), other_root, shelf_root + "/linked/disc.iso"));
  EXPECT_FALSE(rootOwnsPath(registry(), shelf_root, home() + "/loose.iso"));
  EXPECT_FALSE(rootOwnsPath(registry(), shelf_root,
                            shelf_root + "/gone.iso"));  // does not resolve
  // A root that is no registered repository's owns nothing.
  EXPECT_FALSE(rootOwnsPath(registry(), home(), home() + "/loose.iso"));
  (void)shelf;
  (void)other;
}

// A registry that cannot be read shows nobody to own a file: the
// repository's own checks refuse it, and the check for another owner says
// there may be one.
TEST_F(FileOwnerTest, UnreadableRegistryOwnsNothing) {
  AddRepo("shelf", "shelf");
  const std::string shelf_root = home() + "/shelf";
  fs::testing::WriteFile(shelf_root + "/own.iso", "a");
  ASSERT_TRUE(rootOwnsPath(registry(), shelf_root, shelf_root + "/own.iso"));
  ASSERT_FALSE(anotherRootOwnsPath(registry(), shelf_root, shelf_root + "/own.iso"));
  ASSERT_THAT(platform_.main_db().Exec("DROP TABLE repositories"), base::testing::IsOk());
  EXPECT_FALSE(rootOwnsPath(registry(), shelf_root, shelf_root + "/own.iso"));
  EXPECT_TRUE(anotherRootOwnsPath(registry(), shelf_root, shelf_root + "/own.iso"));
}

}  // namespace
}  // namespace repository
