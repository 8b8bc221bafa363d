/*
 * Checks that two Registry objects built over one layout keep their own state apart. The fixture
 * makes a second registry on the same main database and var directory. The test claims id 7, asks
 * for a catalogue key's lock and opens a repository database through the first registry, then
 * finds that the second sees no claim, hands out a different lock object and keeps no handle.
 */
#include "repository/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"

namespace repository {
namespace {

// Two registries over one layout, as two tests in one process have: what
// one of them holds for its repositories, the other never sees.
class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Registry> Another() {
    // Only the main database pointer and the var path are shared, so any difference seen comes
    // from the registry's own state.
    return std::make_shared<Registry>(platform_.main_db_ptr(), platform_.var());
  }

  testing::TempPlatform platform_;
};

TEST_F(RegistryTest, TwoRegistriesShareNoClaimNoLockAndNoKeptHandle) {
  Registry& one = platform_.registry();
  const std::shared_ptr<Registry> other = Another();

  const std::optional<RepoClaim> claimed = RepoClaim::Take(one.Claims(), {7});
  ASSERT_TRUE(claimed.has_value());
  EXPECT_TRUE(one.Claims().Claimed(7));
  EXPECT_FALSE(other->Claims().Claimed(7));

  const std::string key = CatalogueLocks::KeyOf(platform_.home() + "/lib/repo.db");
  // Within one registry, repeated ForKey calls for a key give the same lock object, as the equal
  // addresses show.
  EXPECT_EQ(&one.Locks().ForKey(key), &one.Locks().ForKey(key));
  EXPECT_NE(&one.Locks().ForKey(key), &other->Locks().ForKey(key));

  const models::Repository lib = platform_.AddInternalRepo("lib", "lib");
  base::StatusOr<RepoDatabase> opened = openRepoScopedDB(one, lib, RepoDBOpening::kFirst);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  struct stat now;
  ASSERT_EQ(::stat(opened->db_path.c_str(), &now), 0);
  // The handle is looked up by path and the file's current stat, so a kept handle matches only
  // while the file is unchanged.
  EXPECT_EQ(one.Cache().FindHandle(opened->db_path, now), opened->db);
  EXPECT_EQ(other->Cache().FindHandle(opened->db_path, now), nullptr);
}

}  // namespace
}  // namespace repository
