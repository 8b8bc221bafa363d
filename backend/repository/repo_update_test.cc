/*
 * Checks UpdateRepository on real registry and repository databases. It covers a rename reaching
 * both rows, equal values writing nothing, and a rootless row changing only its registry row. It
 * also covers a refusal and a write failure each stopping at its step with nothing changed, and
 * saveResyncReload stopping at save or at sync.
 */
#include "repository/repo_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/testing/status_matchers.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_resync.h"
#include "repository/testing/repo_fixture.h"

namespace repository {
namespace {

using base::ErrorKind;
using base::testing::IsOk;
using base::testing::StatusIs;

class RepoUpdateTest : public testing::RepoTest {
 protected:
  // The name in the repository's metadata row.
  std::string StoredInfoName(const models::Repository& repo) {
    // Opens the repository's own database and reads its metadata row. When that read fails or no
    // row exists, the expectation fails and an empty name is returned, so the caller's comparison
    // fails too.
    auto info = loadRepoInfoSingleton(*OpenRepo(repo).db);
    EXPECT_TRUE(info.ok() && info->has_value());
    return info.ok() && info->has_value() ? (*info)->Name : std::string();
  }
};

// The new name goes into the metadata row and the registry row follows it.
TEST_F(RepoUpdateTest, RenameReachesBothRows) {
  const models::Repository lib = AddRepo("lib", "lib");
  const RepoUpdate done = UpdateRepository(registry(), platform_.Reload(lib.ID), "Library", false);
  ASSERT_FALSE(done.failure) << done.failure->cause.message();
  EXPECT_FALSE(done.unchanged);
  EXPECT_FALSE(done.registry_only);
  EXPECT_EQ(done.stored.Name, "Library");
  EXPECT_EQ(platform_.Reload(lib.ID).Name, "Library");
  EXPECT_EQ(StoredInfoName(lib), "Library");
}

TEST_F(RepoUpdateTest, SameValuesWriteNothing) {
  const models::Repository lib = AddRepo("lib", "lib");
  // The trigger aborts any update of repo_info, so a metadata write would come back as a failure
  // instead of as unchanged.
  ExecRepoSQL(lib,
              "CREATE TRIGGER no_write BEFORE UPDATE ON repo_info "
              "BEGIN SELECT RAISE(ABORT, 'written'); END");
  const RepoUpdate done = UpdateRepository(registry(), platform_.Reload(lib.ID), "lib", false);
  EXPECT_FALSE(done.failure);
  EXPECT_TRUE(done.unchanged);
  EXPECT_EQ(done.stored.Name, "lib");
}

// A row without a root has no repository database: its registry row alone
// takes the change.
TEST_F(RepoUpdateTest, RowWithoutRootKeepsTheChangeInTheRegistry) {
  models::Repository rootless;
  rootless.Name = "old";
  // An empty RootPath makes the row rootless, so UpdateRepository takes the registry-only route.
  ASSERT_THAT(platform_.main_db().Insert(rootless), IsOk());
  const RepoUpdate done = UpdateRepository(registry(), rootless, "new", false);
  ASSERT_FALSE(done.failure) << done.failure->cause.message();
  EXPECT_TRUE(done.registry_only);
  EXPECT_EQ(platform_.Reload(rootless.ID).Name, "new");
}

// Each failure stops at its step with its cause, the registry row as it was.
TEST_F(RepoUpdateTest, FailuresStopAtTheirStep) {
  const models::Repository lib = AddRepo("lib", "lib");
  {
    SCOPED_TRACE("an internal root is no basic root");
    // Only the flag changes here, and the location check refuses it before anything is written.
    const RepoUpdate done = UpdateRepository(registry(), platform_.Reload(lib.ID), "lib", true);
    ASSERT_TRUE(done.failure);
    EXPECT_EQ(done.failure->step, RepoUpdateStep::kBasicRoot);
    EXPECT_THAT(done.failure->cause, StatusIs(ErrorKind::kInvalid));
  }
  {
    SCOPED_TRACE("the metadata row refuses the write");
    // Makes the metadata write fail with a database error. The trigger is dropped again at the end
    // of this block.
    ExecRepoSQL(lib,
                "CREATE TRIGGER no_write BEFORE UPDATE ON repo_info "
                "BEGIN SELECT RAISE(ABORT, 'written'); END");
    const RepoUpdate done =
        UpdateRepository(registry(), platform_.Reload(lib.ID), "Library", false);
    ASSERT_TRUE(done.failure);
    EXPECT_EQ(done.failure->step, RepoUpdateStep::kWriteMetadata);
    EXPECT_THAT(done.failure->cause, StatusIs(ErrorKind::kDatabase));
    ExecRepoSQL(lib, "DROP TRIGGER no_write");
  }
  // Neither failed update changed the registry row or the metadata row.
  EXPECT_EQ(platform_.Reload(lib.ID).Name, "lib");
  EXPECT_EQ(StoredInfoName(lib), "lib");
}

// Save, resynchronise, reload: a failed save stops before the bootstrap; a
// place that does not open stops at the bootstrap, the save kept.
TEST_F(RepoUpdateTest, SaveResyncReloadStopsAtItsStep) {
  const models::Repository lib = AddRepo("lib", "lib");
  // Counts the save callback's runs: a refused save ends the call after exactly one run.
  int saves = 0;
  const Resynced refused =
      saveResyncReload(registry(), platform_.Reload(lib.ID), [&](orm::DB&, models::Repository&) {
        ++saves;
        return base::ConflictError("refused");
      });
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->step, ResyncStep::kSave);
  EXPECT_THAT(refused.failure->cause, StatusIs(ErrorKind::kConflict));
  EXPECT_EQ(saves, 1);

  models::Repository gone = platform_.Reload(lib.ID);
  // A root with no database behind it: the registry row is saved, then the sync fails with
  // kNotFound. The saved root stays, since nothing undoes the save.
  gone.RootPath = "gone";
  const Resynced unsynced = saveResyncReload(registry(), gone, saveRegistryRow);
  ASSERT_TRUE(unsynced.failure);
  EXPECT_EQ(unsynced.failure->step, ResyncStep::kSync);
  EXPECT_THAT(unsynced.failure->cause, StatusIs(ErrorKind::kNotFound));
  EXPECT_EQ(platform_.Reload(lib.ID).RootPath, "gone");

  models::Repository back = platform_.Reload(lib.ID);
  // Pointing the row back at its database lets the sync succeed and fill the row's uuid from the
  // metadata row.
  back.RootPath = "lib";
  const Resynced synced = saveResyncReload(registry(), back, saveRegistryRow);
  ASSERT_FALSE(synced.failure) << synced.failure->cause.message();
  EXPECT_EQ(synced.stored.RootPath, "lib");
  EXPECT_FALSE(synced.stored.RepoUUID.empty()) << "the registry row took the metadata row's uuid";
}

}  // namespace
}  // namespace repository
