// A record type used by the mapper's tests (it has a field of every kind the
// mapper handles), and the fixture of a fresh database holding its table.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/testing/status_matchers.h"
#include "base/time.h"
#include "orm/db.h"

namespace orm::testing {

struct Widget {
  uint64_t ID = 0;
  std::string Name;
  bool Enabled = false;
  std::optional<bool> Active;
  int64_t Size = 0;
  std::string Meta;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  static const char* TableName() { return "widgets"; }
  static const std::vector<base::FieldDesc<Widget>>& Fields() {
    using R = Widget;
    static const std::vector<base::FieldDesc<R>> kFields = {
        {"ID", "id", "id", &R::ID, {.primary_key = true, .auto_increment = true, .index = true}},
        {"Name", "name", "name", &R::Name, {.unique_index = true}},
        {"Enabled", "enabled", "enabled", &R::Enabled, {.not_null = true, .default_sql = "false"}},
        {"Active", "active", "active", &R::Active, {}},
        {"Size", "size", "size", &R::Size, {.default_sql = "-1"}},
        {"Meta", "meta", "meta", &R::Meta, {.not_null = true, .default_sql = "'{}'"}},
        {"CreatedAt", "created_at", "created_at", &R::CreatedAt, {}},
        {"UpdatedAt", "updated_at", "updated_at", &R::UpdatedAt, {}},
    };
    return kFields;
  }
};

// A record whose key is not numbered by SQLite (table-level PRIMARY KEY).
struct Setting {
  uint64_t ID = 0;
  std::string Value;

  static const char* TableName() { return "settings"; }
  static const std::vector<base::FieldDesc<Setting>>& Fields() {
    using R = Setting;
    static const std::vector<base::FieldDesc<R>> kFields = {
        {"ID", "id", "id", &R::ID, {.primary_key = true}},
        {"Value", "value", "value", &R::Value, {.not_null = true}},
    };
    return kFields;
  }
};

// A database file of its own with the Widget table, removed after the test.
class WidgetDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::temp_directory_path() / "orm_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/test.db";
    auto db = DB::Open(path_);
    ASSERT_THAT(db, ::base::testing::IsOk()) << db.status().message();
    db_ = *db;
    ASSERT_THAT(db_->AutoMigrate<Widget>(), ::base::testing::IsOk());
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<DB> db_;
};

}  // namespace orm::testing
