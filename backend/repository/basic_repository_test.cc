/*
 * Tests the basic repository's lookup order, its creation and repair at start-up, and the choice
 * of database folder, each on a fresh temporary platform. Log output is captured from stderr with
 * its timestamp stripped and checked line by line. Rows are inserted directly into the main
 * database, and the tests then read back the outcome through Reload, Find or Count.
 */
#include "repository/basic_repository.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"

namespace repository {
namespace {

using base::testing::CaptureFd;
using base::testing::IsOk;
using base::testing::SplitLines;
using repository::testing::TempPlatform;
using ::testing::Not;

// Log lines without their "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> LogLines(const std::function<void()>& body) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(CaptureFd(STDERR_FILENO, body))) {
    // The timestamp prefix is 20 characters (10 for the date, a space, 8 for the time, a space);
    // shorter lines are kept whole.
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return out;
}

// The main database of one start: opened and migrated.
base::StatusOr<std::shared_ptr<orm::DB>> OpenMainDB(const std::string& path) {
  // Open and migrate are run on every start so the second start sees the table the first one made.
  ASSIGN_OR_RETURN(std::shared_ptr<orm::DB> db, orm::DB::Open(path));
  RETURN_IF_ERROR(db->AutoMigrate<models::Repository>());
  return db;
}

// The root path is set to the name, so a row left unrepaired keeps a recognisable root such as
// "b".
models::Repository Row(const std::string& name, bool basic) {
  models::Repository r;
  r.Name = name;
  r.Basic = basic;
  r.RootPath = name;
  r.IsInternal = true;
  return r;
}

TEST(FindBasicRepositoryTest, PrefersFlaggedRowsThenTheNameLowestIDFirst) {
  struct Case {
    const char* label;
    std::vector<models::Repository> rows;  // inserted in order, ids 1, 2, ...
    uint64_t want_id;                      // 0: not found
  };
  // Traced: "flag wins over name" inserts the name row as id 1 and the flagged b as id 2; the flag
  // query finds 2 first.
  const std::vector<Case> cases = {
      {"empty registry", {}, 0},
      {"no basic row, no such name", {Row("a", false), Row("b", false)}, 0},
      {"lowest flagged id", {Row("a", false), Row("b", true), Row("c", true)}, 2},
      {"flag wins over name", {Row(kBasicRepoName, false), Row("b", true)}, 2},
      {"name when nothing is flagged",
       {Row("a", false), Row(kBasicRepoName, false), Row(kBasicRepoName, false)},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh platform per case restarts ids at 1, which the want_id values depend on.
    TempPlatform platform;
    for (models::Repository row : c.rows) ASSERT_THAT(platform.main_db().Insert(row), IsOk());
    base::StatusOr<models::Repository> found = findBasicRepository(platform.main_db());
    if (c.want_id == 0) {
      EXPECT_TRUE(found.status().IsNotFound()) << found.status().message();
    } else {
      ASSERT_THAT(found, IsOk()) << found.status().message();
      EXPECT_EQ(found->ID, c.want_id);
    }
  }
}

TEST(FindBasicRepositoryTest, QueryFailureIsReturned) {
  TempPlatform platform;
  // With the table gone, the flag query fails with an error that is not NotFound, so the name
  // query must not run and that error is returned.
  ASSERT_THAT(platform.main_db().Exec("DROP TABLE repositories"), IsOk());
  base::StatusOr<models::Repository> found = findBasicRepository(platform.main_db());
  ASSERT_THAT(found, Not(IsOk()));
  EXPECT_FALSE(found.status().IsNotFound());
}

// Two starts of the service on one data directory: the basic repository is
// made by the first and found, unchanged, by the second.
TEST(EnsureBasicRepositoryTest, MadeOnceAndFoundAgainOnTheSameDataDirectory) {
  TempPlatform platform;
  const std::string data_dir = platform.var() + "/data";
  std::filesystem::create_directories(data_dir);
  const std::string db_path = data_dir + "/discshelf.db";

  // One simulated service start: open the database, build the registry as main does, ensure the
  // basic row, then close.
  auto start = [&](std::vector<std::string>* lines) {
    auto db = OpenMainDB(db_path);
    ASSERT_THAT(db, IsOk()) << db.status().message();
    // As main builds it.
    auto registry = std::make_shared<Registry>(*db, BasicDBDirFor(db_path));
    // The path has a directory, so BasicDBDirFor returns it rather than the var fallback.
    EXPECT_EQ(registry->BasicDBDir(), data_dir);
    *lines = LogLines([&] { ASSERT_THAT(EnsureBasicRepository(*registry, db_path), IsOk()); });
    (*db)->Close();
  };

  std::vector<std::string> first;
  start(&first);
  const std::string home = platform.home();
  // Exactly one log line per start: created the first time, already synced the second.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "EnsureBasicRepository: created id=1 name=\"基础仓库\" basic=true root=" +
                          base::Quote(home) + " dbfile=\"repo.db\"");

  std::vector<std::string> second;
  start(&second);
  ASSERT_EQ(second.size(), 1u);
  // The already-synced line has no "basic=" field because the summary omits it.
  EXPECT_EQ(second[0], "EnsureBasicRepository: already synced id=1 name=\"基础仓库\" root=" +
                           base::Quote(home) + " dbfile=\"repo.db\"");

  auto db = OpenMainDB(db_path);
  ASSERT_THAT(db, IsOk());
  // Only one row after two starts: the second found and reused the first.
  auto rows = (*db)->Find<models::Repository>();
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 1u);
  const models::Repository& row = rows->front();
  EXPECT_EQ(row.Name, kBasicRepoName);
  EXPECT_TRUE(row.Basic);
  EXPECT_EQ(row.RootPath, home);
  EXPECT_EQ(row.DBFile, "repo.db");
  EXPECT_TRUE(row.IsInternal);
  EXPECT_EQ(row.ExternalDeviceName, "");
  EXPECT_EQ(row.RepoUUID, "");
  // IsActive is set to false explicitly on insert, so it reads back as an optional holding false.
  EXPECT_EQ(row.IsActive, std::optional<bool>(false));
}

TEST(EnsureBasicRepositoryTest, RepairsTheLocationInOneSaveKeepingNameAndUUID) {
  struct Case {
    const char* label;
    std::function<models::Repository(const std::string& home)> stored;
    bool want_update;  // false: "already synced"
  };
  using Edit = std::function<void(models::Repository&, const std::string& home)>;
  // Each stored row starts out basic, named Mine with UUID u-1, with "repo.db" and internal; the
  // edit then moves it off the required shape.
  auto with = [](Edit f) -> std::function<models::Repository(const std::string&)> {
    return [f](const std::string& home) {
      models::Repository r;
      r.Name = "Mine";
      r.RepoUUID = "u-1";
      r.Basic = true;
      r.DBFile = "repo.db";
      r.IsInternal = true;
      f(r, home);
      return r;
    };
  };
  const std::vector<Case> cases = {
      {"every location field off", with([](models::Repository& r, const std::string&) {
         // Four fields differ here, yet the test expects a single updated line and one row.
         r.RootPath = "/old";
         r.DBFile = "lib.db";
         r.IsInternal = false;
         r.ExternalDeviceName = "USB1";
       }),
       true},
      {"db file name with blanks counts as repo.db",
       with([](models::Repository& r, const std::string& home) {
         r.RootPath = home;
         // A trimmed match counts as synced, so the untrimmed value stays stored; the check below
         // therefore trims.
         r.DBFile = " repo.db ";
       }),
       false},
      {"trailing slash differs",
       with([](models::Repository& r, const std::string& home) { r.RootPath = home + "/"; }), true},
      {"found by name becomes basic", with([](models::Repository& r, const std::string& home) {
         // Unflagged but named kBasicRepoName: found by the name query, then flagged basic by the
         // repair.
         r.Name = kBasicRepoName;
         r.Basic = false;
         r.RootPath = home;
       }),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempPlatform platform;
    const std::string home = platform.home();
    // Built per case because the expected root is this platform's home.
    models::Repository stored = c.stored(home);
    ASSERT_THAT(platform.main_db().Insert(stored), IsOk());
    std::vector<std::string> lines = LogLines([&] {
      ASSERT_THAT(EnsureBasicRepository(platform.registry(), platform.var() + "/d.db"), IsOk());
    });
    ASSERT_EQ(lines.size(), 1u);
    // rfind(prefix, 0) == 0 tests that the line starts with the prefix.
    EXPECT_EQ(lines[0].rfind(c.want_update ? "EnsureBasicRepository: updated id=1 "
                                           : "EnsureBasicRepository: already synced id=1 ",
                             0),
              0u)
        << lines[0];
    models::Repository row = platform.Reload(stored.ID);
    // The name is compared to what was stored, proving that repair never renames a row.
    EXPECT_EQ(row.Name, stored.Name);
    EXPECT_EQ(row.RepoUUID, "u-1");
    EXPECT_TRUE(row.Basic);
    EXPECT_EQ(row.RootPath, home);
    EXPECT_EQ(base::TrimUnicodeSpace(row.DBFile), "repo.db");
    EXPECT_TRUE(row.IsInternal);
    EXPECT_EQ(row.ExternalDeviceName, "");
    // Still one row: repair saves in place and never inserts.
    EXPECT_EQ(platform.main_db().Count<models::Repository>().value(), 1);
  }
}

// With two flagged rows, id 1 is found and repaired; id 2 keeps its root "b".
TEST(EnsureBasicRepositoryTest, OnlyTheLowestFlaggedRowIsRepaired) {
  TempPlatform platform;
  models::Repository a = Row("a", true);
  models::Repository b = Row("b", true);
  ASSERT_THAT(platform.main_db().Insert(a), IsOk());
  ASSERT_THAT(platform.main_db().Insert(b), IsOk());
  ASSERT_THAT(EnsureBasicRepository(platform.registry(), platform.var() + "/d.db"), IsOk());
  EXPECT_EQ(platform.Reload(a.ID).RootPath, platform.home());
  EXPECT_EQ(platform.Reload(b.ID).RootPath, "b");
}

TEST(EnsureBasicRepositoryTest, FailuresWriteNothing) {
  TempPlatform platform;
  // The blank path fails in deriveBasicRepoDBDir before the lookup runs.
  base::Status blank = EnsureBasicRepository(platform.registry(), "  ");
  EXPECT_EQ(blank.message(), "discshelf db path is required");
  // No row is inserted after the failed path check.
  EXPECT_EQ(platform.main_db().Count<models::Repository>().value(), 0);
}

// The folder main builds the registry with: the main database's directory,
// made absolute and clean; the settings' data directory when the path gives
// none.
TEST(BasicDBDirForTest, TheMainDatabaseDirectoryElseTheDataDirectory) {
  TempPlatform platform;
  struct Case {
    std::string db_path;
    std::string want;
  };
  // " /a//b/../c/main.db " is trimmed and cleaned to "/a/c"; the empty and blank paths give no
  // directory, so the fallback returns the platform's var directory.
  const std::vector<Case> cases = {
      {platform.var() + "/data/discshelf.db", platform.var() + "/data"},
      {" /a//b/../c/main.db ", "/a/c"},
      {"", platform.var()},
      {"  ", platform.var()},
  };
  for (const Case& c : cases) EXPECT_EQ(BasicDBDirFor(c.db_path), c.want) << c.db_path;
}

}  // namespace
}  // namespace repository
