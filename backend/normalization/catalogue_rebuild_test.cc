/*
 * Runs both forms of rebuildRepoISOIndex against a real database file created under a temporary
 * platform and migrated in SetUp. Each test seeds old rows with InsertBatch, captures what the
 * rebuild writes to file descriptor 2, then reads the table back ordered by id and compares it
 * with the records or the list. The log check expects exactly four lines in order. The failure
 * tests use a trigger or a duplicate key to make a late insert fail, then check that the old rows
 * survive and no ids are handed out.
 */
#include "normalization/catalogue_rebuild.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "models/repoiso.h"
#include "orm/db.h"
#include "repository/testing/temp_platform.h"

namespace normalization {
namespace {

using base::testing::IsOk;
using ::testing::Not;

std::vector<std::string> Paths(const std::vector<models::RepoISO>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.Path);
  return out;
}

// The four lines of a rebuild that stored `records` and deleted `cleared`.
void ExpectRebuildLog(const std::string& log, int records, int cleared) {
  // Matched by substring, so each line may carry text before the expected words; elapsed is
  // checked only for its label since its value varies.
  const auto lines = base::testing::SplitLines(log);
  ASSERT_EQ(lines.size(), 4u) << log;
  const std::string n = std::to_string(records);
  EXPECT_NE(lines[0].find("rebuildRepoISOIndex: begin records=" + n), std::string::npos);
  EXPECT_NE(lines[1].find("rebuildRepoISOIndex: cleared old rows=" + std::to_string(cleared)),
            std::string::npos);
  EXPECT_NE(lines[2].find("rebuildRepoISOIndex: inserted rows=" + n), std::string::npos);
  EXPECT_NE(lines[3].find("rebuildRepoISOIndex: committed records=" + n + " elapsed="),
            std::string::npos);
}

class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = orm::DB::Open(platform_.var() + "/repo.db");
    ASSERT_THAT(db, IsOk());
    db_ = *db;
    ASSERT_THAT(db_->AutoMigrate<models::RepoISO>(), IsOk());
  }

  // Names are six zero-padded digits, so for n up to a million their text order equals their index
  // order, e.g. 000009.iso sorts before 000010.iso.
  static std::vector<models::RepoISO> Records(int n, const std::string& prefix) {
    std::vector<models::RepoISO> out(n);
    for (int i = 0; i < n; ++i) {
      char name[32];
      snprintf(name, sizeof(name), "%06d.iso", i);
      out[i].FileName = name;
      out[i].Path = prefix + name;
      out[i].SizeBytes = -1;
    }
    return out;
  }

  repository::testing::TempPlatform platform_;
  std::shared_ptr<orm::DB> db_;
};

// 40,000 records take 440,000 bound values: far over what one statement may carry.
TEST_F(RebuildTest, ReplacesTheCatalogueBeyondTheBoundValueLimit) {
  std::vector<models::RepoISO> old = Records(3, "old/");
  old[1].MD5 = "0123456789abcdef0123456789abcdef";
  ASSERT_THAT(db_->InsertBatch(old), IsOk());

  std::vector<models::RepoISO> records = Records(40000, "new/");
  std::string log;
  base::Status st;
  log = base::testing::CaptureFd(2, [&] { st = rebuildRepoISOIndex(db_, records); });
  ASSERT_THAT(st, IsOk());

  // Ordered by id, which the rebuild increases along the list, so row i must match record i.
  auto rows = db_->Find<models::RepoISO>("", {}, "id");
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 40000u);
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].ID, (*rows)[i].ID) << i;
    ASSERT_EQ(records[i].Path, (*rows)[i].Path) << i;
  }
  // Ids continue after the deleted rows and increase along the list.
  EXPECT_GT(records.front().ID, old.back().ID);
  // With 40,000 records the last id is first + 39999: the ids form one unbroken range.
  EXPECT_EQ(records.back().ID, records.front().ID + 39999);

  ExpectRebuildLog(log, 40000, 3);
}

// The compact list is stored in chunks, all in the one transaction: the rows
// and log lines are those of the list of records, the ids a range.
TEST_F(RebuildTest, CompactListIsStoredLikeTheRecords) {
  std::vector<models::RepoISO> old = Records(3, "old/");
  ASSERT_THAT(db_->InsertBatch(old), IsOk());
  ScannedISOList list;
  const std::vector<models::RepoISO> want = Records(10001, "new/");
  // Only paths go into the list; the checks below show each stored row gets its file name from the
  // path and a size of -1, the same fields Records sets.
  for (const models::RepoISO& r : want) list.Append(r.Path);
  std::string log;
  base::Status st;
  log = base::testing::CaptureFd(2, [&] { st = rebuildRepoISOIndex(db_, list); });
  ASSERT_THAT(st, IsOk());

  auto rows = db_->Find<models::RepoISO>("", {}, "id");
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(list.Id(i), (*rows)[i].ID) << i;
    ASSERT_EQ(list.Record(i).ID, (*rows)[i].ID) << i;
    ASSERT_EQ((*rows)[i].Path, want[i].Path) << i;
    ASSERT_EQ((*rows)[i].FileName, want[i].FileName) << i;
    ASSERT_EQ((*rows)[i].SizeBytes, -1) << i;
  }
  EXPECT_GT(list.Id(0), old.back().ID);

  ExpectRebuildLog(log, 10001, 3);
}

// An insert refused in a late chunk leaves every old row and the list
// without ids.
TEST_F(RebuildTest, AFailedChunkOfTheCompactListChangesNothing) {
  std::vector<models::RepoISO> old = Records(5, "old/");
  ASSERT_THAT(db_->InsertBatch(old), IsOk());
  // The trigger aborts only the insert of index 9000, after 9000 rows have gone in within the same
  // transaction, so the rollback must also undo those.
  ASSERT_THAT(db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON repoisos "
                        "WHEN NEW.path = 'new/009000.iso' BEGIN SELECT RAISE(ABORT, 'no'); END"),
              IsOk());
  ScannedISOList list;
  for (const models::RepoISO& r : Records(10000, "new/")) list.Append(r.Path);
  base::Status st;
  base::testing::CaptureFd(2, [&] { st = rebuildRepoISOIndex(db_, list); });
  ASSERT_THAT(st, Not(IsOk()));
  auto rows = db_->Find<models::RepoISO>("", {}, "id");
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(Paths(*rows), Paths(old));
  // Ids are set on the list only after a successful commit, so both ends still read 0.
  EXPECT_EQ(list.Id(0), 0u);
  EXPECT_EQ(list.Id(9999), 0u);
}

TEST_F(RebuildTest, EmptyListEmptiesTheCatalogue) {
  std::vector<models::RepoISO> old = Records(2, "");
  ASSERT_THAT(db_->InsertBatch(old), IsOk());
  std::vector<models::RepoISO> none;
  std::string log =
      base::testing::CaptureFd(2, [&] { ASSERT_THAT(rebuildRepoISOIndex(db_, none), IsOk()); });
  EXPECT_EQ(*db_->Count<models::RepoISO>(), 0);
  // With no records the insert step and its log line are skipped, yet the old rows are still
  // deleted and committed.
  EXPECT_EQ(log.find("inserted rows"), std::string::npos) << log;
}

// A failure late in the insert (a key taken twice, well past the first
// statement) leaves every old row in place and the records without ids.
TEST_F(RebuildTest, AFailedInsertChangesNothing) {
  std::vector<models::RepoISO> old = Records(5, "old/");
  ASSERT_THAT(db_->InsertBatch(old), IsOk());

  std::vector<models::RepoISO> records = Records(6000, "new/");
  // Two records share an explicit id, so the key clash comes at the last record, well after the
  // first statement.
  records[5998].ID = 1000000;
  records[5999].ID = 1000000;
  base::Status st;
  base::testing::CaptureFd(2, [&] { st = rebuildRepoISOIndex(db_, records); });
  ASSERT_THAT(st, Not(IsOk()));

  auto rows = db_->Find<models::RepoISO>("", {}, "id");
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(Paths(*rows), Paths(old));
  EXPECT_EQ(records[0].ID, 0u);
}

}  // namespace
}  // namespace normalization
