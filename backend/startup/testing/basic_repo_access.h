// Test helper of the legacy migration and its notice: a temporary platform
// with the legacy table migrated and the basic repository ensured as
// start-up does, and direct access to the basic repository's database and
// its metadata row's "flags_json".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/testing/status_matchers.h"
#include "legacy/isos.h"
#include "models/repo_info.h"
#include "models/repository.h"
#include "orm/db.h"
#include "orm/tx.h"
#include "repository/basic_repository.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"

namespace startup::testing {

class BasicRepoAccess {
 public:
  explicit BasicRepoAccess(repository::testing::TempPlatform& platform) : platform_(platform) {
    const base::Status migrated = platform_.main_db().AutoMigrate<legacy::ISOs>();
    if (!migrated.ok()) ADD_FAILURE() << migrated.message();
    const base::Status ensured =
        repository::EnsureBasicRepository(platform_.registry(), MainDBPath());
    if (!ensured.ok()) ADD_FAILURE() << ensured.message();
    auto found = repository::findBasicRepository(platform_.main_db());
    if (!found.ok()) ADD_FAILURE() << found.status().message();
    if (found.ok()) basic_ = *found;
  }

  const models::Repository& basic() const { return basic_; }
  std::string MainDBPath() const { return platform_.var() + "/discshelf.db"; }
  std::string BasicDBPath() const { return platform_.var() + "/repo.db"; }

  // The basic repository's database as start-up opens it.
  repository::RepoDatabase OpenBasic() {
    auto scoped = repository::openRepoScopedDB(platform_.registry(), basic_);
    EXPECT_THAT(scoped, ::base::testing::IsOk()) << scoped.status().message();
    return scoped.ok() ? *scoped : repository::RepoDatabase{};
  }

  // Ensures the metadata row and stores `flags` as its "flags_json" text.
  void SeedFlags(const std::string& flags) {
    repository::RepoDatabase scoped = OpenBasic();
    auto info = repository::EnsureRepoInfoFromRepository(*scoped.db, basic_);
    ASSERT_THAT(info, ::base::testing::IsOk()) << info.status().message();
    info->FlagsJSON = flags;
    const base::Status saved = scoped.db->Save(*info);
    ASSERT_THAT(saved, ::base::testing::IsOk()) << saved.message();
  }

  // The stored "flags_json" text of the metadata row.
  std::string FlagsText() {
    repository::RepoDatabase scoped = OpenBasic();
    auto info = repository::loadRepoInfoSingleton(*scoped.db);
    EXPECT_TRUE(info.ok() && info->has_value());
    return info.ok() && info->has_value() ? (*info)->FlagsJSON : std::string();
  }

  // Another handle on the basic repository's database file holding its
  // write lock; the transaction is rolled back and the handle closed when it
  // goes.
  struct HeldWriteLock {
    std::shared_ptr<orm::DB> db;
    std::optional<orm::Tx> tx;
    bool held() const { return tx.has_value() && tx->active(); }
    // Rolls the transaction back, releasing the lock.
    base::Status Release() { return tx ? tx->Rollback() : base::Status::Ok(); }
  };
  std::unique_ptr<HeldWriteLock> HoldWriteLock() {
    auto held = std::make_unique<HeldWriteLock>();
    auto other = orm::DB::Open(BasicDBPath());
    EXPECT_THAT(other, ::base::testing::IsOk()) << other.status().message();
    if (!other.ok()) return held;
    held->db = *other;
    auto writer = held->db->Begin();
    EXPECT_THAT(writer, ::base::testing::IsOk()) << writer.status().message();
    if (writer.ok()) held->tx.emplace(std::move(writer).value());
    return held;
  }

  // One SQL statement on the basic repository's database (triggers that make
  // later writes fail, rows that break a rule).
  void ExecBasicSQL(const std::string& sql) {
    repository::RepoDatabase scoped = OpenBasic();
    const base::Status st = scoped.db->Exec(sql).status();
    ASSERT_THAT(st, ::base::testing::IsOk()) << st.message();
  }

  // A legacy row with the given path (the other fields as given or empty).
  void AddLegacy(const std::string& path, const std::string& filename = "",
                 const std::string& tags = "") {
    legacy::ISOs row;
    row.Path = path;
    row.FileName = filename;
    row.Tags = tags;
    const base::Status st = platform_.main_db().Insert(row);
    ASSERT_THAT(st, ::base::testing::IsOk()) << st.message();
  }

 private:
  repository::testing::TempPlatform& platform_;
  models::Repository basic_;
};

}  // namespace startup::testing
