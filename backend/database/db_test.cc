/*
 * Tests opening and migrating the main database in a fresh temporary folder for each test: both
 * tables appear, data survives a reopen, a missing folder fails without being created, and InitDB
 * logs exactly three lines or exits with status 1 when it cannot open the file.
 */
#include "database/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "legacy/isos.h"
#include "models/repository.h"

namespace database {
namespace {

using base::testing::IsOk;
using ::testing::Not;

class MainDBTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX of tmpl in place, so the name of the folder it created is read
  // back from tmpl.
  void SetUp() override {
    std::string tmpl = std::filesystem::temp_directory_path() / "database_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(MainDBTest, OpensAndMigratesBothTables) {
  auto db = OpenAndMigrateMainDB(dir_ + "/discshelf.db");
  ASSERT_THAT(db, IsOk()) << db.status().message();
  // Counts the two table names in sqlite_master, so 2 means each migrated table exists.
  EXPECT_EQ(*(*db)->QueryInt64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                               "name IN ('is_os', 'repositories')"),
            2);
  EXPECT_EQ(*(*db)->Count<models::Repository>(), 0);
  EXPECT_EQ(*(*db)->Count<legacy::ISOs>(), 0);
  // Opening again keeps what is there.
  models::Repository repo;
  repo.Name = "r";
  ASSERT_THAT((*db)->Insert(repo), IsOk());
  // Drops this handle before reopening, so the second open reads what the first one left in the
  // file.
  db->reset();
  auto again = OpenAndMigrateMainDB(dir_ + "/discshelf.db");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*(*again)->Count<models::Repository>(), 1);
}

TEST_F(MainDBTest, MissingDirectoryIsAnError) {
  auto db = OpenAndMigrateMainDB(dir_ + "/missing/discshelf.db");
  EXPECT_THAT(db, Not(IsOk()));
  // The failed open must leave no trace, not even the missing folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

TEST_F(MainDBTest, InitDBLogsAndGivesTheHandle) {
  const std::string path = dir_ + "/main.db";
  std::shared_ptr<orm::DB> db;
  // InitDB logs to standard error; CaptureFd collects everything written there while it runs.
  std::string err = base::testing::CaptureFd(STDERR_FILENO, [&] { db = InitDB(path); });
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->path(), path);
  EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                            "name IN ('is_os', 'repositories')"),
            2);
  std::vector<std::string> lines = base::testing::SplitLines(err);
  ASSERT_EQ(lines.size(), 3u) << err;
  // ends_with leaves room for whatever the logger writes ahead of the text itself.
  EXPECT_TRUE(lines[0].ends_with("InitDB: opening sqlite database at " + path)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("InitDB: running AutoMigrate for tables=isos,repositories"));
  EXPECT_TRUE(lines[2].ends_with("InitDB: AutoMigrate finished for tables=isos,repositories"));
}

TEST_F(MainDBTest, InitDBEndsTheProcessWhenTheDirectoryIsMissing) {
  // EXPECT_EXIT runs InitDB in a child process and matches its standard error against this text.
  EXPECT_EXIT(InitDB(dir_ + "/missing/main.db"), ::testing::ExitedWithCode(1),
              "unable to open database file");
}

}  // namespace
}  // namespace database
