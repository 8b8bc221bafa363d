// The records against real SQLite files: the tables the mapper creates
// for them and the values an insert writes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/testing/status_matchers.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "orm/db.h"

namespace models {
namespace {

using base::testing::IsOk;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so it is handed the string's own writable
    // buffer, and dir_ is read back from that buffer afterwards.
    std::string tmpl = std::filesystem::temp_directory_path() / "models_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = orm::DB::Open(dir_ + "/repo.db");
    ASSERT_THAT(db, IsOk()) << db.status().message();
    db_ = *db;
    // The three tables share one file here, though the headers place the repository registry in
    // the main database and the other two in a repository database.
    ASSERT_THAT(db_->AutoMigrate<Repository>(), IsOk());
    ASSERT_THAT(db_->AutoMigrate<RepoInfo>(), IsOk());
    ASSERT_THAT(db_->AutoMigrate<RepoISO>(), IsOk());
  }
  void TearDown() override {
    // The fixture's reference is dropped before the directory is removed, so the database file is
    // no longer held through it when it is deleted.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Reads the CREATE statement SQLite stores for the table. If the query fails, it records a
  // non-fatal failure and returns "", so the caller's comparison fails too.
  std::string TableSQL(const std::string& table) {
    auto sql =
        db_->QueryText("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
    EXPECT_THAT(sql, IsOk()) << table;
    return sql.ok() ? *sql : "";
  }

  // "name:unique" of every index of the table, by name.
  std::vector<std::string> Indexes(const std::string& table) {
    // origin = 'c' keeps only indexes made by CREATE INDEX and leaves out those SQLite makes for
    // PRIMARY KEY or UNIQUE constraints. The unique column is 0 or 1, giving entries such as
    // "idx_repo_info_repo_uuid:1".
    auto rows = db_->Query(
        "SELECT name, \"unique\" FROM pragma_index_list(?) WHERE origin = 'c' ORDER BY name",
        {table});
    EXPECT_THAT(rows, IsOk());
    std::vector<std::string> out;
    for (const auto& row : rows->rows) {
      out.push_back(std::get<std::string>(row[0]) + ":" +
                    std::to_string(std::get<int64_t>(row[1])));
    }
    return out;
  }

  std::string dir_;
  std::shared_ptr<orm::DB> db_;
};

TEST_F(RecordsTest, TableNames) {
  EXPECT_STREQ(Repository::TableName(), "repositories");
  EXPECT_STREQ(RepoISO::TableName(), "repoisos");
  EXPECT_STREQ(RepoInfo::TableName(), "repo_info");
}

// A catalogue written by an older version, without the transfer token,
// gains the column; its rows read with an empty token and keep the rest.
TEST_F(RecordsTest, OlderCatalogueGainsTheTransferTokenColumn) {
  // Recreates the table as it was before IntentToken existed, then stores one row that sets only
  // path and file_name.
  ASSERT_THAT(db_->Exec("DROP TABLE `repoisos`"), IsOk());
  ASSERT_THAT(db_->Exec("CREATE TABLE `repoisos` (`id` integer PRIMARY KEY AUTOINCREMENT,"
                        "`uuid` text,`file_name` text,`path` text,`mount_path` text,"
                        "`is_missing` numeric NOT NULL DEFAULT false,"
                        "`is_os` numeric NOT NULL DEFAULT false,"
                        "`is_entertament` numeric NOT NULL DEFAULT false,`md5` text,"
                        "`size_bytes` integer DEFAULT -1,`tags` text,`is_mounted` numeric)"),
              IsOk());
  ASSERT_THAT(db_->Exec("INSERT INTO `repoisos` (`path`, `file_name`) VALUES ('a/x.iso', 'x.iso')"),
              IsOk());
  // A second migration adds the missing column. The check reads the stored statement, which SQLite
  // extends when a column is added.
  ASSERT_THAT(db_->AutoMigrate<RepoISO>(), IsOk());
  EXPECT_NE(TableSQL("repoisos").find("`intent_token` text"), std::string::npos);
  auto rows = db_->Find<RepoISO>();
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Path, "a/x.iso");
  // The old row holds NULL in the new column, and that NULL reads back as an empty string.
  EXPECT_EQ(rows->front().IntentToken, "");
}

// The exact text pins the column order of each Fields() list, the backquoted names and the
// spelling of each constraint; reordering or changing a FieldDesc changes it.
TEST_F(RecordsTest, MigrationCreatesTheExactSchema) {
  EXPECT_EQ(TableSQL("repositories"),
            "CREATE TABLE `repositories` (`id` integer PRIMARY KEY AUTOINCREMENT,"
            "`repo_uuid` text,`name` text,`basic` numeric NOT NULL DEFAULT false,"
            "`root_path` text,`db_file` text,`is_internal` numeric NOT NULL,"
            "`external_device_name` text,`is_active` numeric,`created_at` datetime,"
            "`updated_at` datetime)");
  EXPECT_EQ(TableSQL("repoisos"),
            "CREATE TABLE `repoisos` (`id` integer PRIMARY KEY AUTOINCREMENT,`uuid` text,"
            "`file_name` text,`path` text,`mount_path` text,"
            "`is_missing` numeric NOT NULL DEFAULT false,`is_os` numeric NOT NULL DEFAULT false,"
            "`is_entertament` numeric NOT NULL DEFAULT false,`md5` text,"
            "`size_bytes` integer DEFAULT -1,`tags` text,`is_mounted` numeric,"
            "`intent_token` text)");
  EXPECT_EQ(TableSQL("repo_info"),
            "CREATE TABLE `repo_info` (`id` integer,`repo_uuid` text NOT NULL,"
            "`name` text NOT NULL,`basic` numeric NOT NULL DEFAULT false,"
            "`add_button` numeric NOT NULL DEFAULT false,"
            "`delete_button` numeric NOT NULL DEFAULT false,"
            "`auto_normalize` numeric NOT NULL DEFAULT false,"
            "`show_md5` numeric NOT NULL DEFAULT false,`show_size` numeric NOT NULL DEFAULT false,"
            "`single_move` numeric NOT NULL DEFAULT false,"
            "`schema_version` integer NOT NULL DEFAULT 1,`flags_json` text NOT NULL DEFAULT '{}',"
            "`created_at` datetime,`updated_at` datetime,PRIMARY KEY (`id`))");

  // Fields flagged index get a plain idx_<table>_<column> index, and unique_index gets a unique
  // one. repo_info's id, a primary key without index, gets none.
  EXPECT_EQ(Indexes("repositories"),
            (std::vector<std::string>{"idx_repositories_id:0", "idx_repositories_repo_uuid:0"}));
  EXPECT_EQ(Indexes("repoisos"),
            (std::vector<std::string>{"idx_repoisos_id:0", "idx_repoisos_is_missing:0",
                                      "idx_repoisos_path:0"}));
  EXPECT_EQ(Indexes("repo_info"), (std::vector<std::string>{"idx_repo_info_repo_uuid:1"}));
}

TEST_F(RecordsTest, RepoISOInsertDefaults) {
  RepoISO unmeasured;
  unmeasured.FileName = "a.iso";
  unmeasured.Path = "a.iso";
  ASSERT_THAT(db_->Insert(unmeasured), IsOk());
  // The insert writes the stored value back into the struct: 0 became -1.
  EXPECT_EQ(unmeasured.SizeBytes, UnknownRepoISOSizeBytes);
  RepoISO missing;
  missing.Path = "b.iso";
  missing.IsMissing = true;
  // An explicit size of 10 is kept as given; only 0 is turned into -1.
  missing.SizeBytes = 10;
  ASSERT_THAT(db_->Insert(missing), IsOk());

  auto a = db_->FindByKey<RepoISO>(unmeasured.ID);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->SizeBytes, -1);
  EXPECT_FALSE(a->IsMissing);
  auto b = db_->First<RepoISO>("path = ?", {"b.iso"});
  ASSERT_THAT(b, IsOk());
  EXPECT_TRUE(b->IsMissing);
  EXPECT_EQ(b->SizeBytes, 10);
  // Only the second row has is_missing set, so the count is 1.
  EXPECT_EQ(*db_->Count<RepoISO>("is_missing = ?", {true}), 1);
}

TEST_F(RecordsTest, RepoInfoInsertDefaultsAndTimestamps) {
  RepoInfo info;
  // RepoInfo's key is not numbered automatically, so the test sets it.
  info.ID = 1;
  info.RepoUUID = "u-1";
  info.Name = "repo";
  ASSERT_THAT(db_->Insert(info), IsOk());
  // The insert fills the defaults and both timestamps into the struct itself, so the values read
  // back compare equal.
  EXPECT_EQ(info.FlagsJSON, "{}");
  EXPECT_EQ(info.SchemaVersion, 1);
  EXPECT_FALSE(info.CreatedAt.IsZero());
  EXPECT_FALSE(info.UpdatedAt.IsZero());

  auto got = db_->FindByKey<RepoInfo>(1);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->FlagsJSON, "{}");
  EXPECT_EQ(got->SchemaVersion, 1);
  EXPECT_EQ(got->CreatedAt, info.CreatedAt);

  // Backdates updated_at by 60 seconds, then makes an unrelated update. The mapper stamps
  // updated_at again, so it reads later than the backdated value. Update yields the number of rows
  // changed, 1 here.
  const base::Time before = base::Time{info.UpdatedAt.unix_seconds - 60, 0, 0};
  ASSERT_THAT(db_->Update<RepoInfo>(1, {{"updated_at", before}}), IsOk());
  ASSERT_EQ(*db_->Update<RepoInfo>(1, {{"schema_version", int64_t{3}}}), 1);
  got = db_->FindByKey<RepoInfo>(1);
  EXPECT_EQ(got->SchemaVersion, 3);
  EXPECT_GT(got->UpdatedAt.unix_seconds, before.unix_seconds);

  RepoInfo dup = info;
  dup.ID = 2;  // same UUID: the unique index refuses it
  EXPECT_TRUE(db_->Insert(dup).Is(base::ErrorKind::kDatabase));
}

// The first row of a fresh table gets ID 1, written back into the struct. The non-ASCII name reads
// back unchanged, and an unset IsActive is stored as null and reads as nullopt.
TEST_F(RecordsTest, RepositoryRoundTrip) {
  Repository repo;
  repo.RepoUUID = "u";
  repo.Name = "基础仓库";
  repo.Basic = true;
  repo.RootPath = "/kvbapp/run/mnt/home";
  repo.DBFile = "repo.db";
  repo.IsInternal = true;
  ASSERT_THAT(db_->Insert(repo), IsOk());
  EXPECT_EQ(repo.ID, 1u);
  auto got = db_->First<Repository>("basic = ?", {true}, "id");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Name, "基础仓库");
  EXPECT_TRUE(got->IsInternal);
  EXPECT_FALSE(got->IsActive.has_value());
  EXPECT_EQ(got->CreatedAt, repo.CreatedAt);
}

}  // namespace
}  // namespace models
