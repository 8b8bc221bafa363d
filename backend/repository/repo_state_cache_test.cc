// The cache of repository state on real database files: each entry is handed
// out while the file it came from is in the state it was stamped with, and
// is stale once that file changes.
#include "repository/repo_state_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/status_matchers.h"
#include "models/repository.h"
#include "orm/db.h"
#include "repository/main_db_file.h"
#include "repository/testing/temp_platform.h"

namespace repository {
namespace {

using ::base::testing::IsOk;

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

class RepoStateCacheTest : public ::testing::Test {
 protected:
  // The main database file's state now, as the platform's registry examines
  // it (not through the cache under test); fails the test when it is in doubt.
  MainDBFile MainNow() {
    std::optional<MainDBFile> now =
        ExamineMainDBFile(platform_.registry().Cache(), platform_.main_db());
    EXPECT_TRUE(now.has_value());
    return now.value_or(MainDBFile{});
  }

  // A commit to the main database, as any registration makes.
  void CommitToMain(const std::string& name) {
    models::Repository row;
    row.Name = name;
    row.RootPath = name;
    row.IsInternal = true;
    ASSERT_THAT(platform_.main_db().Insert(row), IsOk());
  }

  std::shared_ptr<orm::DB> OpenRepoDB(const std::string& path) {
    auto db = orm::DB::Open(path);
    EXPECT_THAT(db, IsOk());
    return db.ok() ? *db : nullptr;
  }

  static std::shared_ptr<const std::vector<models::Repository>> Rows(size_t n) {
    return std::make_shared<const std::vector<models::Repository>>(n);
  }

  testing::TempPlatform platform_;
  RepoStateCache cache_;
};

TEST_F(RepoStateCacheTest, RegistryRowsAndBindingsStandForTheMainDatabaseStateTheyWereReadIn) {
  const MainDBFile read_in = MainNow();
  const auto rows = Rows(3);
  cache_.RememberRegistryRows(read_in, "id ASC", rows);
  cache_.RememberBinding(7, "uuid-a", "uuid-a", read_in);

  // Fresh while nothing was committed, and only for the order and uuids
  // they were remembered for.
  EXPECT_EQ(cache_.FindRegistryRows(MainNow(), "id ASC"), rows);
  EXPECT_EQ(cache_.FindRegistryRows(MainNow(), "basic DESC, id ASC"), nullptr);
  EXPECT_TRUE(cache_.BindingPassed(7, "uuid-a", "uuid-a", MainNow()));
  EXPECT_FALSE(cache_.BindingPassed(7, "uuid-a", "uuid-b", MainNow()));
  EXPECT_FALSE(cache_.BindingPassed(8, "uuid-a", "uuid-a", MainNow()));

  CommitToMain("other");
  const MainDBFile after = MainNow();
  EXPECT_FALSE(after.state == read_in.state);
  EXPECT_EQ(cache_.FindRegistryRows(after, "id ASC"), nullptr);
  EXPECT_FALSE(cache_.BindingPassed(7, "uuid-a", "uuid-a", after));
}

TEST_F(RepoStateCacheTest, AKeptHandleIsHandedOutWhileItsPathNamesTheFileItWasOpenedOn) {
  const std::string dir = platform_.home() + "/lib";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/repo.db";
  std::shared_ptr<orm::DB> db = OpenRepoDB(path);
  ASSERT_TRUE(db);
  ASSERT_THAT(db->Exec("CREATE TABLE t (x INTEGER)"), IsOk());
  cache_.KeepHandle(path, StatOf(path), db);
  EXPECT_EQ(cache_.HandleCount(), 1u);

  auto memo = std::make_shared<RepoInfoMemo>();
  memo->state.dev = StatOf(path).st_dev;
  memo->state.ino = StatOf(path).st_ino;
  memo->info.Name = "lib";
  cache_.RememberKept(path, memo);

  // Written through, the file is the same file: handle and row stay.
  ASSERT_THAT(db->Exec("INSERT INTO t VALUES (1)"), IsOk());
  std::shared_ptr<const RepoInfoMemo> found;
  EXPECT_EQ(cache_.FindHandle(path, StatOf(path), &found), db);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->info.Name, "lib");
  EXPECT_EQ(cache_.FindKeptMemo(path), found);

  // Another file renamed over the path is another database: the entry is
  // stale and goes; the first handle stays open for who holds it.
  const std::string other = dir + "/other.db";
  ASSERT_TRUE(OpenRepoDB(other));
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(cache_.FindHandle(path, StatOf(path), &found), nullptr);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(cache_.HandleCount(), 0u);
  EXPECT_EQ(cache_.FindKeptMemo(path), nullptr);
  EXPECT_FALSE(db->closed());
}

TEST_F(RepoStateCacheTest, ForgetDropsTheHandleAndTheUnkeptRow) {
  const std::string path = platform_.home() + "/repo.db";
  std::shared_ptr<orm::DB> db = OpenRepoDB(path);
  ASSERT_TRUE(db);
  cache_.KeepHandle(path, StatOf(path), db);
  cache_.RememberUnkept(path, std::make_shared<RepoInfoMemo>());
  ASSERT_NE(cache_.FindUnkeptMemo(path), nullptr);
  cache_.Forget(path);
  EXPECT_EQ(cache_.FindHandle(path, StatOf(path), nullptr), nullptr);
  EXPECT_EQ(cache_.FindUnkeptMemo(path), nullptr);
}

TEST_F(RepoStateCacheTest, APlaceStandsForTheRowTextAndRootsItWasWorkedOutFrom) {
  models::Repository row;
  row.ID = 4;
  row.RootPath = "lib";
  row.IsInternal = true;
  const PlaceRoots roots{platform_.home(), platform_.media(), platform_.var()};
  auto place = std::make_shared<const RepoDBPlace>();
  EXPECT_FALSE(cache_.FindPlace(row, roots).found);
  cache_.RememberPlace(row, roots, place);
  EXPECT_EQ(cache_.FindPlace(row, roots).place, place);

  models::Repository moved = row;
  moved.RootPath = "elsewhere";
  EXPECT_FALSE(cache_.FindPlace(moved, roots).found);
  PlaceRoots other_roots = roots;
  other_roots.basic_db_dir = platform_.var() + "/other";
  EXPECT_FALSE(cache_.FindPlace(row, other_roots).found);
  // A row whose text gives no place is remembered as none.
  cache_.RememberPlace(moved, roots, nullptr);
  const RepoStateCache::FoundPlace none = cache_.FindPlace(moved, roots);
  EXPECT_TRUE(none.found);
  EXPECT_EQ(none.place, nullptr);
}

// Readers of a memo while another thread replaces it get one memo whole:
// the one before or the one after, for the state each stands for.
TEST_F(RepoStateCacheTest, ConcurrentReadersSeeOneMemoWhole) {
  const MainDBFile read_in = MainNow();
  const auto first = Rows(1);
  const auto second = Rows(2);
  cache_.RememberRegistryRows(read_in, "id ASC", first);
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto rows = cache_.FindRegistryRows(read_in, "id ASC");
        if (rows != first && rows != second) odd.fetch_add(1);
        if (!cache_.BindingPassed(1, "u", "u", read_in)) odd.fetch_add(0);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    cache_.RememberRegistryRows(read_in, "id ASC", i % 2 == 0 ? second : first);
    cache_.RememberBinding(1, "u", "u", read_in);
  }
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(odd.load(), 0);
}

}  // namespace
}  // namespace repository
