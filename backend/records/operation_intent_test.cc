// The intent journal on a real main database file: what a record writes,
// that settling removes it, that a kill (a second handle on the file, as the
// next start-up opens it) finds the rows in the order recorded, and the
// tokens that tell one transfer's record from another's.
#include "records/operation_intent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "models/repoiso.h"
#include "orm/db.h"
#include "repository/testing/temp_platform.h"

namespace records {
namespace {

using ::base::testing::IsOk;

models::RepoISO Record(uint64_t id, const std::string& path) {
  models::RepoISO record;
  record.ID = id;
  record.UUID = "uuid-" + std::to_string(id);
  record.Path = path;
  return record;
}

class OperationIntentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(platform_.main_db().AutoMigrate<OperationIntent>(), IsOk()); }

  // The journal's rows in id order, read through a handle of its own on the
  // main database file, as the start-up after a kill reads them.
  std::vector<OperationIntent> RowsOnFile() {
    auto reopened = orm::DB::Open(platform_.var() + "/discshelf.db");
    EXPECT_THAT(reopened, IsOk());
    if (!reopened.ok()) return {};
    auto rows = (*reopened)->Find<OperationIntent>("", {}, "id ASC");
    EXPECT_THAT(rows, IsOk());
    (*reopened)->Close();
    return rows.ok() ? *rows : std::vector<OperationIntent>{};
  }

  void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  repository::testing::TempPlatform platform_;
  const IntentJournal journal_{platform_.main_db_ptr()};
};

TEST_F(OperationIntentTest, RecordWritesTheRowAndSettleRemovesIt) {
  {
    PendingIntent pending =
        recordTransferIntent(&journal_, kIntentMove, 3, 4, Record(7, "a/x.iso"));
    ASSERT_TRUE(pending.recorded());
    const std::vector<OperationIntent> rows = RowsOnFile();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Kind, kIntentMove);
    EXPECT_EQ(rows[0].RepoID, 3u);
    EXPECT_EQ(rows[0].TargetRepoID, 4u);
    EXPECT_EQ(rows[0].RecordID, 7u);
    EXPECT_EQ(rows[0].RecordUUID, "uuid-7");
    EXPECT_EQ(rows[0].Path, "a/x.iso");
    EXPECT_FALSE(rows[0].Token.empty());
    pending.Settle();
    EXPECT_FALSE(pending.recorded());
    EXPECT_TRUE(RowsOnFile().empty());
  }
  // Going out of scope settles as well: every in-process ending does.
  { PendingIntent pending = recordDeleteIntent(&journal_, 3, Record(8, "b.iso")); }
  EXPECT_TRUE(RowsOnFile().empty());
}

TEST_F(OperationIntentTest, UnsettledRowsAreOnFileInTheOrderRecorded) {
  std::vector<PendingIntent> pending;
  pending.push_back(recordDeleteIntent(&journal_, 1, Record(10, "first.iso")));
  pending.push_back(recordTransferIntent(&journal_, kIntentMerge, 1, 2, Record(11, "second.iso")));
  pending.push_back(recordDeleteIntent(&journal_, 2, Record(12, "third.iso")));
  const std::vector<OperationIntent> rows = RowsOnFile();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Path, "first.iso");
  EXPECT_EQ(rows[1].Path, "second.iso");
  EXPECT_EQ(rows[2].Path, "third.iso");
  EXPECT_LT(rows[0].ID, rows[1].ID);
  EXPECT_LT(rows[1].ID, rows[2].ID);
  pending.clear();
  EXPECT_TRUE(RowsOnFile().empty());
}

TEST_F(OperationIntentTest, EveryTransferHasATokenOfItsOwn) {
  std::set<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    const OperationIntent intent = transferIntent(kIntentMove, 1, 2, Record(5, "same/path.iso"));
    EXPECT_FALSE(intent.Token.empty());
    tokens.insert(intent.Token);
  }
  EXPECT_EQ(tokens.size(), 20u);
}

TEST_F(OperationIntentTest, ReplaceSwapsTheBatchAndCoverReusesTheRowOfTheSameOperation) {
  PendingIntent pending(&journal_);
  pending.Replace({transferIntent(kIntentMerge, 1, 2, Record(1, "a.iso")),
                   transferIntent(kIntentMerge, 1, 2, Record(2, "b.iso"))});
  ASSERT_TRUE(pending.recorded());
  ASSERT_EQ(RowsOnFile().size(), 2u);
  pending.Replace(transferIntent(kIntentMerge, 1, 2, Record(3, "c.iso")));
  std::vector<OperationIntent> rows = RowsOnFile();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, "c.iso");

  // The same operation (a fresh token of its own) is covered by the row held.
  const std::string held = rows[0].Token;
  EXPECT_EQ(pending.Cover(transferIntent(kIntentMerge, 1, 2, Record(3, "c.iso"))), held);
  EXPECT_EQ(RowsOnFile().size(), 1u);
  // Another is added beside it, under its own token.
  OperationIntent other = transferIntent(kIntentMerge, 1, 2, Record(4, "d.iso"));
  const std::string own = other.Token;
  EXPECT_EQ(pending.Cover(std::move(other)), own);
  rows = RowsOnFile();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Token, own);
  pending.Settle();
  EXPECT_TRUE(RowsOnFile().empty());
}

TEST_F(OperationIntentTest, RelocationAndAddNoteTheFileTheyAreAbout) {
  const std::string root = platform_.home() + "/lib";
  WriteFile(root + "/old.iso", "12345");
  struct stat st;
  ASSERT_EQ(::lstat((root + "/old.iso").c_str(), &st), 0);

  // No rename at all: nothing to journal.
  EXPECT_FALSE(recordRelocationIntent(&journal_, 1, Record(1, "old.iso"), root, root + "/old.iso",
                                      root + "/old.iso")
                   .recorded());
  // A source that cannot be examined: the rename fails before moving anything.
  EXPECT_FALSE(recordRelocationIntent(&journal_, 1, Record(1, "gone.iso"), root, root + "/gone.iso",
                                      root + "/new.iso")
                   .recorded());

  PendingIntent relocation = recordRelocationIntent(
      &journal_, 1, Record(1, "old.iso"), root, root + "/old.iso", root + "/sub/new.iso",
      {.is_os = 1, .is_entertainment = 0, .tags = true});
  PendingIntent add =
      recordAddIntent(&journal_, 1, root, root + "/old.iso", root + "/manual_added/x.iso");
  const std::vector<OperationIntent> rows = RowsOnFile();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Kind, kIntentRelocate);
  EXPECT_EQ(rows[0].TargetPath, "sub/new.iso");
  EXPECT_EQ(rows[0].FileDev, static_cast<int64_t>(st.st_dev));
  EXPECT_EQ(rows[0].FileIno, static_cast<int64_t>(st.st_ino));
  EXPECT_EQ(rows[0].FileSize, 5);
  EXPECT_EQ(rows[0].SetIsOS, 1);
  EXPECT_EQ(rows[0].SetIsEntertainment, 0);
  EXPECT_TRUE(rows[0].SetTags);
  EXPECT_EQ(rows[1].Kind, kIntentAdd);
  EXPECT_EQ(rows[1].TargetPath, "manual_added/x.iso");
  EXPECT_EQ(rows[1].SourcePath, root + "/old.iso");
  EXPECT_EQ(rows[1].FileSize, 5);
}

TEST(OperationIntentWithoutJournalTest, NothingIsRecordedAndTheTokenStillComes) {
  PendingIntent pending;
  OperationIntent intent = transferIntent(kIntentMove, 1, 2, Record(1, "a.iso"));
  const std::string token = intent.Token;
  EXPECT_EQ(pending.Cover(std::move(intent)), token);
  EXPECT_FALSE(pending.recorded());
  EXPECT_FALSE(recordDeleteIntent(nullptr, 1, Record(1, "a.iso")).recorded());
  // A journal over no database (start-up could not make its table) is none.
  const IntentJournal over_nothing(nullptr);
  EXPECT_FALSE(recordDeleteIntent(&over_nothing, 1, Record(1, "a.iso")).recorded());
  PendingIntent bound(&over_nothing);
  bound.Replace(transferIntent(kIntentMerge, 1, 2, Record(2, "b.iso")));
  EXPECT_FALSE(bound.recorded());
}

}  // namespace
}  // namespace records
