#include "catalogue/class_relocation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/status_matchers.h"
#include "fs/testing/temp_tree.h"
#include "repository/testing/repo_fixture.h"

namespace catalogue {
namespace {

using base::testing::IsOk;

class ClassRelocationTest : public repository::testing::RepoTest {};

// A record whose file is a symbolic link to a file beside it stays where it
// is: moved into its class folder as the link, it would name nothing there.
// The file it leads to is a record's file of its own, and is moved.
TEST_F(ClassRelocationTest, ALinkStaysWhereItIs) {
  const models::Repository lib = AddRepo("lib", "lib");
  const repository::RepoDatabase db = OpenRepo(lib);
  ASSERT_TRUE(db.db);
  models::RepoISO real = AddFileRecord(lib, "real.iso", "bytes");
  ASSERT_EQ(::symlink("real.iso", RepoPath(lib, "link.iso").c_str()), 0);
  models::RepoISO link;
  link.FileName = "link.iso";
  link.Path = "link.iso";
  link.IsEntertament = true;
  link = AddRecord(lib, link);
  real.IsEntertament = true;
  ASSERT_THAT(db.db->Save(real), IsOk());

  RepoISORelocation kept = maybeRelocateRepoISOPathByFlags(
      registry(), records::IntentJournal(nullptr), *db.db, lib.ID, db.root, &link,
      RepoPath(lib, "link.iso"), /*auto_normalize=*/true);
  EXPECT_THAT(kept.status, IsOk()) << kept.status.message();
  EXPECT_FALSE(kept.moved);
  EXPECT_EQ(link.Path, "link.iso");
  char target[32] = {};
  ASSERT_EQ(::readlink(RepoPath(lib, "link.iso").c_str(), target, sizeof(target) - 1), 8);
  EXPECT_STREQ(target, "real.iso");
  EXPECT_FALSE(fs::testing::Exists(RepoPath(lib, "Entertainment/link.iso")));

  RepoISORelocation moved = maybeRelocateRepoISOPathByFlags(
      registry(), records::IntentJournal(nullptr), *db.db, lib.ID, db.root, &real,
      RepoPath(lib, "real.iso"), /*auto_normalize=*/true);
  EXPECT_THAT(moved.status, IsOk()) << moved.status.message();
  EXPECT_TRUE(moved.moved);
  EXPECT_EQ(real.Path, "Entertainment/real.iso");
  EXPECT_EQ(fs::testing::ReadFile(RepoPath(lib, "Entertainment/real.iso")), "bytes");
}

}  // namespace
}  // namespace catalogue
