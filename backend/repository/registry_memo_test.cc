#include "repository/registry_memo.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/status_matchers.h"
#include "repository/testing/temp_platform.h"

namespace repository {
namespace {

using base::testing::IsOk;
using repository::testing::TempPlatform;
using ::testing::Not;

constexpr char kOrder[] = "basic DESC, id ASC";

// A row's stored columns, one line, to compare listings by.
std::string Describe(const models::Repository& r) {
  return std::to_string(r.ID) + "|" + r.RepoUUID + "|" + r.Name + "|" + (r.Basic ? "1" : "0") +
         "|" + r.RootPath + "|" + r.DBFile + "|" + (r.IsInternal ? "1" : "0") + "|" +
         r.ExternalDeviceName + "|" + (r.IsActive ? (*r.IsActive ? "1" : "0") : "null");
}

std::vector<std::string> Describe(const std::vector<models::Repository>& rows) {
  std::vector<std::string> out;
  for (const models::Repository& r : rows) out.push_back(Describe(r));
  return out;
}

// The rows as the query gives them, without any memo.
std::vector<std::string> Queried(orm::DB& db) {
  auto rows = db.Find<models::Repository>("", {}, kOrder);
  if (!rows.ok()) ADD_FAILURE() << rows.status().message();
  return rows.ok() ? Describe(*rows) : std::vector<std::string>{};
}

RegistryRows List(RepoStateCache& cache, orm::DB& db) {
  auto listed = ListRegistryRows(cache, db, kOrder);
  if (!listed.ok()) {
    ADD_FAILURE() << listed.status().message();
    return {std::make_shared<const std::vector<models::Repository>>(), std::nullopt};
  }
  return *listed;
}

// Runs `sql` through a connection of its own, as another process would.
void Outside(const std::string& path, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(h);
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Listings answer the rows the query gives, in its order, from the memo while
// the registry stays as it was; the state handed on is the one of the file.
// A write through the service's own handle is seen by the next listing, and a
// failed query is returned unchanged and remembers nothing.
TEST(RegistryMemoTest, RowsAreRememberedUntilTheRegistryIsWritten) {
  TempPlatform platform;
  orm::DB& db = platform.main_db();
  RepoStateCache& cache = platform.registry().Cache();
  platform.AddInternalRepo("a", "first");
  models::Repository basic;
  basic.Name = "basic";
  basic.RootPath = platform.home();
  basic.Basic = true;
  ASSERT_THAT(db.Insert(basic), IsOk());
  platform.AddInternalRepo("b", "second");

  RegistryRows first = List(cache, db);
  EXPECT_EQ(Describe(*first.rows), Queried(db));
  ASSERT_EQ(first.rows->size(), 3u);
  EXPECT_EQ(first.rows->front().Name, "basic");  // basic first, then by id
  ASSERT_TRUE(first.main.has_value());
  RegistryRows second = List(cache, db);
  EXPECT_EQ(second.rows, first.rows);  // the same list: no query ran
  ASSERT_TRUE(second.main.has_value());
  EXPECT_TRUE(second.main->state == ExamineMainDBFile(cache, db)->state);

  auto bad = ListRegistryRows(cache, db, "no_such_column ASC");
  auto bad_query = db.Find<models::Repository>("", {}, "no_such_column ASC");
  ASSERT_THAT(bad, Not(IsOk()));
  ASSERT_THAT(bad_query, Not(IsOk()));
  EXPECT_EQ(bad.status().message(), bad_query.status().message());
  EXPECT_EQ(bad.status().kind(), bad_query.status().kind());
  EXPECT_THAT(ListRegistryRows(cache, db, "no_such_column ASC"), Not(IsOk()));
  EXPECT_EQ(List(cache, db).rows, first.rows);

  platform.AddInternalRepo("c", "third");
  RegistryRows after_insert = List(cache, db);
  EXPECT_NE(after_insert.rows, first.rows);
  EXPECT_EQ(Describe(*after_insert.rows), Queried(db));
  EXPECT_EQ(after_insert.rows->size(), 4u);

  ASSERT_THAT(db.Update<models::Repository>(after_insert.rows->back().ID,
                                            {{"name", orm::ToValue(std::string("THIRD"))}}),
              IsOk());
  RegistryRows after_update = List(cache, db);
  EXPECT_EQ(after_update.rows->back().Name, "THIRD");
  EXPECT_EQ(Describe(*after_update.rows), Queried(db));
}

// Changes made to the registry behind the service's back, after listings
// that remembered its rows: the next listing answers what the query gives.
TEST(RegistryMemoTest, ChangesMadeFromOutsideAreSeenByTheNextListing) {
  struct Case {
    const char* what;
    const char* sql;       // run on the file, or on its replacement
    bool replace;          // the edit is made to a copy renamed over the file
    bool same_size;        // the edit keeps the file's size
    size_t rows;           // rows listed after it
    const char* expected;  // a name the listing holds after it ("" for none)
  } cases[] = {
      {"row inserted",
       "INSERT INTO repositories (name, root_path, is_internal, basic) "
       "VALUES ('outside', 'x', 1, 0)",
       false, false, 4, "outside"},
      {"row renamed", "UPDATE repositories SET name = 'renamed outside' WHERE name = 'two'", false,
       false, 3, "renamed outside"},
      {"row edited in place", "UPDATE repositories SET name = 'TWO' WHERE name = 'two'", false,
       true, 3, "TWO"},
      {"row deleted", "DELETE FROM repositories WHERE name = 'two'", false, false, 2, ""},
      {"file replaced", "UPDATE repositories SET name = 'replaced' WHERE name = 'two'", true, false,
       3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempPlatform platform;
    orm::DB& db = platform.main_db();
    RepoStateCache& cache = platform.registry().Cache();
    platform.AddInternalRepo("1", "one");
    platform.AddInternalRepo("2", "two");
    platform.AddInternalRepo("3", "three");
    const std::string path = platform.var() + "/discshelf.db";
    RegistryRows warm = List(cache, db);
    for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(List(cache, db).rows.get(), warm.rows.get());

    const off_t size_before = SizeOf(path);
    if (c.replace) {
      const std::string copy = platform.var() + "/replacement.db";
      std::filesystem::copy_file(path, copy);
      Outside(copy, c.sql);
      std::filesystem::rename(copy, path);
    } else {
      Outside(path, c.sql);
    }
    if (c.same_size) {
      ASSERT_EQ(SizeOf(path), size_before);
    }

    RegistryRows next = List(cache, db);
    EXPECT_NE(next.rows.get(), warm.rows.get());
    EXPECT_EQ(Describe(*next.rows), Queried(db));
    EXPECT_EQ(next.rows->size(), c.rows);
    bool found = false;
    for (const models::Repository& r : *next.rows) found = found || r.Name == c.expected;
    EXPECT_EQ(found, *c.expected != '\0');
    // The listing after it answers the same rows again from its memo.
    EXPECT_EQ(Describe(*List(cache, db).rows), Queried(db));
  }
}

// Listings at once with writes through the service's handle: each listing
// answers a registry that was (no row count goes back, every list is whole),
// and the one after the last write holds every row.
TEST(RegistryMemoTest, ListingsAtOnceWithWritesSeeEveryCommit) {
  TempPlatform platform;
  orm::DB& db = platform.main_db();
  RepoStateCache& cache = platform.registry().Cache();
  platform.AddInternalRepo("0", "r0");
  constexpr int kWrites = 40;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> regressions{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      size_t last = 0;
      while (!done.load()) {
        auto listed = ListRegistryRows(cache, db, kOrder);
        if (!listed.ok()) continue;  // a busy database: not what is checked here
        const size_t n = listed->rows->size();
        for (size_t i = 0; i < n; ++i) {
          if ((*listed->rows)[i].Name != "r" + std::to_string(i)) ++regressions;
        }
        if (n < last) ++regressions;
        last = n;
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i) {
    platform.AddInternalRepo(std::to_string(i), "r" + std::to_string(i), "", false);
    EXPECT_EQ(List(cache, db).rows->size(), static_cast<size_t>(i + 1));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(regressions.load(), 0);
  EXPECT_EQ(Describe(*List(cache, db).rows), Queried(db));
}

}  // namespace
}  // namespace repository
