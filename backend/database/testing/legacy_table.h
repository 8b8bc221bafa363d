// Test helper for the legacy flat list (table "is_os" of a main database):
// the table as the service migrates it or as an earlier version may have
// left it, rows added by statement, and the rows as stored.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/status_matchers.h"
#include "legacy/isos.h"
#include "orm/db.h"

namespace database::testing {

class LegacyTable {
 public:
  explicit LegacyTable(orm::DB& db) : db_(db) {}

  // The table as the service migrates it.
  void Migrate() { ASSERT_THAT(db_.AutoMigrate<legacy::ISOs>(), ::base::testing::IsOk()); }

  // The table as an earlier version may have left it: no key constraint on
  // "id", so several rows may share an id (0 among them).
  void CreateUnkeyed() {
    Exec(
        "CREATE TABLE `is_os` (`id` integer, `uuid` text, `file_name` text, `path` text,"
        " `mount_path` text, `md5` text, `tags` text, `is_mounted` numeric)");
    Migrate();
  }

  void Exec(const std::string& sql) {
    auto done = db_.Exec(sql);
    ASSERT_THAT(done, ::base::testing::IsOk()) << sql << ": " << done.status().message();
  }

  void AddRow(uint64_t id, const std::string& path, const std::string& tags = "") {
    auto done = db_.Exec(
        "INSERT INTO `is_os` (`id`, `uuid`, `file_name`, `path`, `mount_path`, `md5`, `tags`,"
        " `is_mounted`) VALUES (?, '', '', ?, '', '', ?, 0)",
        {id, path, tags});
    ASSERT_THAT(done, ::base::testing::IsOk()) << done.status().message();
  }

  // (id, path) of every row in table order.
  std::vector<std::pair<uint64_t, std::string>> Rows() {
    std::vector<std::pair<uint64_t, std::string>> out;
    auto rows = db_.Find<legacy::ISOs>("", {}, "rowid");
    EXPECT_THAT(rows, ::base::testing::IsOk()) << rows.status().message();
    if (rows.ok()) {
      for (const legacy::ISOs& r : *rows) out.emplace_back(r.ID, r.Path);
    }
    return out;
  }

 private:
  orm::DB& db_;
};

}  // namespace database::testing
