// The flat list's table against a real SQLite file: the name, columns and
// index the mapper creates for it, which the main database's migration has
// always written.
#include "legacy/isos.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "orm/db.h"

namespace legacy {
namespace {

using base::testing::IsOk;

TEST(ISOsTableTest, MigrationCreatesTheExactSchema) {
  // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and dir is read
  // only after the call.
  std::string tmpl = std::filesystem::temp_directory_path() / "legacy_isos_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  {
    auto db = orm::DB::Open(dir + "/main.db");
    ASSERT_THAT(db.status(), IsOk());
    ASSERT_THAT((*db)->AutoMigrate<ISOs>(), IsOk());
    EXPECT_STREQ(ISOs::TableName(), "is_os");

    // sqlite_master keeps each table's CREATE statement as text, so this compares the mapper's
    // exact schema, including column order, quoting and types.
    auto sql = (*db)->QueryText("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?",
                                {std::string("is_os")});
    ASSERT_THAT(sql.status(), IsOk());
    // The bool member maps to numeric and the auto-increment key to integer PRIMARY KEY
    // AUTOINCREMENT.
    EXPECT_EQ(*sql,
              "CREATE TABLE `is_os` (`id` integer PRIMARY KEY AUTOINCREMENT,`uuid` text,"
              "`file_name` text,`path` text,`mount_path` text,`md5` text,`tags` text,"
              "`is_mounted` numeric)");
    // origin 'c' keeps indexes made by CREATE INDEX and drops SQLite's automatic ones for
    // constraints, leaving only the one from ID's index option.
    auto indexes =
        (*db)->Query("SELECT name FROM pragma_index_list(?) WHERE origin = 'c' ORDER BY name",
                     {std::string("is_os")});
    ASSERT_THAT(indexes.status(), IsOk());
    std::vector<std::string> names;
    for (const auto& row : indexes->rows) names.push_back(std::get<std::string>(row[0]));
    EXPECT_EQ(names, std::vector<std::string>{"idx_is_os_id"});
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace legacy
