// Start-up recovery of journalled operations, one case per state a kill can
// leave: the states are built directly (records, files, the journal row), as
// the operation would have left them at that moment.
#include "startup/intent_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "models/repoiso.h"
#include "orm/value.h"
#include "records/operation_intent.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"

namespace repository {
namespace {

using base::testing::IsOk;

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class IntentRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_repo_ = platform_.AddInternalRepo("src", "src");
    target_repo_ = platform_.AddInternalRepo("dst", "dst");
    source_ = Open(source_repo_);
    target_ = Open(target_repo_);
    ASSERT_THAT(platform_.main_db().AutoMigrate<records::OperationIntent>(), IsOk());
  }

  RepoDatabase Open(const models::Repository& repo) {
    auto scoped = openRepoScopedDB(platform_.registry(), repo);
    EXPECT_THAT(scoped, IsOk()) << scoped.status().message();
    return scoped.ok() ? *scoped : RepoDatabase{};
  }

  static models::RepoISO Insert(orm::DB& db, const std::string& path, const std::string& uuid,
                                const std::string& token = "") {
    models::RepoISO r;
    r.UUID = uuid;
    r.IntentToken = token;
    r.Path = path;
    r.FileName = std::filesystem::path(path).filename().string();
    EXPECT_THAT(db.Insert(r), IsOk());
    return r;
  }

  static bool HasRecord(orm::DB& db, uint64_t id) { return db.FindByKey<models::RepoISO>(id).ok(); }

  void Journal(records::OperationIntent intent) {
    intent.ID = 0;
    ASSERT_THAT(platform_.main_db().Insert(intent), IsOk());
  }

  // Runs the recovery; gives its log lines.
  std::vector<std::string> Recover() {
    const std::string out = base::testing::CaptureFd(
        STDERR_FILENO, [&] { startup::RecoverOperationIntents(platform_.registry()); });
    std::vector<std::string> lines;
    for (const std::string& line : base::testing::SplitLines(out)) {
      if (line.find("RecoverOperationIntents: ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  int64_t JournalRows() { return *platform_.main_db().Count<records::OperationIntent>(); }

  testing::TempPlatform platform_;
  const records::IntentJournal journal_{platform_.main_db_ptr()};
  models::Repository source_repo_, target_repo_;
  RepoDatabase source_, target_;
};

// What a kill left of a move (a merge's record is the same), and what must
// be there after the recovery.
struct TransferCase {
  const char* name;
  bool target_record;       // the target record was committed
  const char* source_file;  // content at the source path, nullptr when absent
  const char* target_file;  // content at the target path, nullptr when absent
  bool source_record;       // the source record is still there
  const char* outcome;      // the word of the log line
  bool want_source_file;
  bool want_source_record;
  bool want_target_record;
};

TEST_F(IntentRecoveryTest, TransferIsFinishedWhenTheFileReachedItsTargetElseRolledBack) {
  const TransferCase cases[] = {
      {"killed before the target record", false, "img", nullptr, true, "unstarted", true, true,
       false},
      {"killed during the copy", true, "img", nullptr, true, "rolled back", true, true, false},
      {"killed before the source was removed", true, "img", "img", true, "completed", false, false,
       true},
      {"killed before the source record went", true, nullptr, "img", true, "completed", false,
       false, true},
      {"another file took the target name", true, "img", "other", true, "rolled back", true, true,
       false},
      {"only the journal row outlived the move", true, nullptr, "img", false, "settled", false,
       false, true},
      // The source record went last: what the paths hold now came after.
      {"ended, and the same bytes were added at the source since", true, "img", "img", false,
       "settled", true, false, true},
      {"ended, and the target's file went since", true, nullptr, nullptr, false, "settled", false,
       false, true},
  };
  int n = 0;
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "d/img" + std::to_string(n++) + ".iso";
    const std::string uuid = "uuid-" + rel;
    const std::string token = "token-" + rel;
    models::RepoISO source_row = Insert(*source_.db, rel, uuid);
    uint64_t target_id = 0;
    if (c.target_record) target_id = Insert(*target_.db, rel, uuid, token).ID;
    if (c.source_file) WriteFile(source_.root + "/" + rel, c.source_file);
    if (c.target_file) WriteFile(target_.root + "/" + rel, c.target_file);
    if (!c.source_record) {
      ASSERT_THAT(source_.db->DeleteByKey<models::RepoISO>(source_row.ID), IsOk());
    }
    records::OperationIntent intent;
    intent.Kind = records::kIntentMove;
    intent.RepoID = source_repo_.ID;
    intent.TargetRepoID = target_repo_.ID;
    intent.RecordID = source_row.ID;
    intent.RecordUUID = uuid;
    intent.Token = token;
    intent.Path = rel;
    Journal(intent);

    const std::vector<std::string> lines = Recover();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("RecoverOperationIntents: ") + c.outcome + " kind=move"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(Exists(source_.root + "/" + rel), c.want_source_file);
    EXPECT_EQ(HasRecord(*source_.db, source_row.ID), c.want_source_record);
    if (c.target_record) {
      EXPECT_EQ(HasRecord(*target_.db, target_id), c.want_target_record);
    }
    // Whatever the target held stays with its bytes; the source is never lost.
    if (c.target_file) {
      EXPECT_EQ(ReadFile(target_.root + "/" + rel), c.target_file);
    }
    if (c.source_file && c.want_source_file) {
      EXPECT_EQ(ReadFile(source_.root + "/" + rel), c.source_file);
    }
    EXPECT_EQ(JournalRows(), 0);
  }
}

// A merge journals a batch of records before it moves them; another
// operation may meanwhile record a file of its own in the target under one
// of their names (its uuid empty, as every new record's is). Recovery acts
// only on the records the transfer wrote, found by its token: the other
// record keeps its file, and the source keeps its record and its file,
// whatever bytes the two files hold. An intent of an older version (no
// token) cannot tell the records apart and leaves both files with their
// records; with no file at the target it still rolls back.
TEST_F(IntentRecoveryTest, RecordAddedUnderAJournalledNameKeepsItsRecordAndItsFile) {
  struct Case {
    const char* name;
    const char* token;        // of the intent; "" as an older version wrote it
    const char* target_file;  // the other record's file, nullptr when absent
    const char* outcome;
    bool want_target_record;
  };
  const Case cases[] = {
      {"other bytes under the name", "t1", "other", "unstarted", true},
      {"the same bytes under the name", "t2", "img", "unstarted", true},
      {"older journal, other bytes", "", "other", "undecided", true},
      {"older journal, the same bytes", "", "img", "undecided", true},
      {"older journal, nothing at the target", "", nullptr, "rolled back", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "j/img" + std::to_string(n++) + ".iso";
    models::RepoISO source_row = Insert(*source_.db, rel, "");
    WriteFile(source_.root + "/" + rel, "img");
    const uint64_t other = Insert(*target_.db, rel, "").ID;
    if (c.target_file) WriteFile(target_.root + "/" + rel, c.target_file);
    records::OperationIntent intent = records::transferIntent(
        records::kIntentMerge, source_repo_.ID, target_repo_.ID, source_row);
    EXPECT_FALSE(intent.Token.empty());
    intent.Token = c.token;
    Journal(intent);

    const std::vector<std::string> lines = Recover();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("RecoverOperationIntents: ") + c.outcome + " kind=merge"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(HasRecord(*target_.db, other), c.want_target_record);
    if (c.target_file) {
      EXPECT_EQ(ReadFile(target_.root + "/" + rel), c.target_file);
    }
    EXPECT_TRUE(HasRecord(*source_.db, source_row.ID));
    EXPECT_EQ(ReadFile(source_.root + "/" + rel), "img");
    EXPECT_EQ(JournalRows(), 0);
  }
}

// The target record of a transfer carries the token of the intent that
// covers it: the batch's row when it holds the record, else the new row's.
TEST_F(IntentRecoveryTest, CoverGivesTheTokenOfTheRowThatCoversTheRecord) {
  models::RepoISO row;
  row.ID = 1;
  row.Path = "a.iso";
  records::OperationIntent batched = records::transferIntent(records::kIntentMerge, 1, 2, row);
  records::OperationIntent again = records::transferIntent(records::kIntentMerge, 1, 2, row);
  EXPECT_NE(batched.Token, again.Token);
  records::PendingIntent pending(&journal_);
  pending.Replace({batched});
  EXPECT_EQ(pending.Cover(again), batched.Token);
  row.ID = 2;
  records::OperationIntent other = records::transferIntent(records::kIntentMerge, 1, 2, row);
  EXPECT_EQ(pending.Cover(other), other.Token);
  EXPECT_EQ(JournalRows(), 2);
  pending.Settle();
  records::PendingIntent without_journal;
  EXPECT_EQ(without_journal.Cover(again), again.Token);
}

TEST_F(IntentRecoveryTest, RelocatedRowFollowsItsFileByInode) {
  struct Case {
    const char* name;
    const char* moved_to;  // where the file is now (relative), nullptr: gone
    const char* outcome;
    const char* want_path;  // the row's path afterwards
    bool want_missing;
  };
  const Case cases[] = {
      {"killed before the rename", "in/a.iso", "unmoved", "in/a.iso", false},
      {"killed between the rename and the row update", "OS/a.iso", "completed", "OS/a.iso", false},
      {"renamed to the next free name", "OS/a_1.iso", "completed", "OS/a_1.iso", false},
      {"the file is gone", nullptr, "flagged missing", "in/a.iso", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(source_.root + "/in");
    std::filesystem::remove_all(source_.root + "/OS");
    WriteFile(source_.root + "/in/a.iso", "bytes");
    WriteFile(source_.root + "/OS/a.iso.keep", "a file that is not ours");
    models::RepoISO row = Insert(*source_.db, "in/a.iso", "u");
    records::PendingIntent pending = records::recordRelocationIntent(
        &journal_, source_repo_.ID, row, source_.root, source_.root + "/in/a.iso",
        source_.root + "/OS/a.iso", {.is_os = 1, .is_entertainment = -1, .tags = true});
    ASSERT_TRUE(pending.recorded());
    if (c.moved_to == nullptr) {
      std::filesystem::remove(source_.root + "/in/a.iso");
    } else if (std::string(c.moved_to) != "in/a.iso") {
      std::filesystem::rename(source_.root + "/in/a.iso", source_.root + "/" + c.moved_to);
    }

    const std::vector<std::string> lines = Recover();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string(": ") + c.outcome + " kind=relocate"), std::string::npos)
        << lines[0];
    auto stored = source_.db->FindByKey<models::RepoISO>(row.ID);
    ASSERT_THAT(stored, IsOk());
    EXPECT_EQ(stored->Path, c.want_path);
    EXPECT_EQ(stored->IsMissing, c.want_missing);
    if (std::string(c.outcome) == "completed") {
      EXPECT_EQ(stored->FileName, std::filesystem::path(c.moved_to).filename().string());
      EXPECT_TRUE(stored->IsOS);
    }
    EXPECT_EQ(JournalRows(), 0);
    ASSERT_THAT(source_.db->DeleteByKey<models::RepoISO>(row.ID), IsOk());
  }
}

TEST_F(IntentRecoveryTest, RelocationAlreadyRecordedIsLeftAsItIs) {
  WriteFile(source_.root + "/in/b.iso", "bytes");
  models::RepoISO row = Insert(*source_.db, "in/b.iso", "u");
  records::PendingIntent pending =
      records::recordRelocationIntent(&journal_, source_repo_.ID, row, source_.root,
                                      source_.root + "/in/b.iso", source_.root + "/OS/b.iso");
  std::filesystem::create_directories(source_.root + "/OS");
  std::filesystem::rename(source_.root + "/in/b.iso", source_.root + "/OS/b.iso");
  ASSERT_THAT(source_.db->Update<models::RepoISO>(
                  row.ID, {{"path", orm::ToValue(std::string("OS/b.iso"))}}),
              IsOk());
  const std::vector<std::string> lines = Recover();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": settled kind=relocate"), std::string::npos) << lines[0];
  EXPECT_EQ(source_.db->FindByKey<models::RepoISO>(row.ID)->Path, "OS/b.iso");
}

TEST_F(IntentRecoveryTest, AddRemovesOnlyItsCopyThatNoRecordNames) {
  const std::string source = platform_.home() + "/incoming/new.iso";
  WriteFile(source, "image bytes");
  WriteFile(target_.root + "/manual_added/old.iso", "image bytes");  // recorded below
  Insert(*target_.db, "manual_added/old.iso", "u-old");
  WriteFile(target_.root + "/manual_added/else.iso", "other bytes");
  records::PendingIntent pending = records::recordAddIntent(
      &journal_, target_repo_.ID, target_.root, source, target_.root + "/manual_added/new.iso");
  WriteFile(target_.root + "/manual_added/new.iso", "image bytes");  // placed, not recorded

  const std::vector<std::string> lines = Recover();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": rolled back kind=add"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("removed=[manual_added/new.iso]"), std::string::npos) << lines[0];
  EXPECT_FALSE(Exists(target_.root + "/manual_added/new.iso"));
  EXPECT_EQ(ReadFile(source), "image bytes");
  EXPECT_TRUE(Exists(target_.root + "/manual_added/old.iso"));
  EXPECT_TRUE(Exists(target_.root + "/manual_added/else.iso"));
}

TEST_F(IntentRecoveryTest, DeletionWhoseFileWentDeletesTheRecord) {
  models::RepoISO removed = Insert(*source_.db, "gone.iso", "u1");  // the file went
  models::RepoISO kept = Insert(*source_.db, "kept.iso", "u2");     // killed before
  WriteFile(source_.root + "/kept.iso", "bytes");
  records::PendingIntent first = records::recordDeleteIntent(&journal_, source_repo_.ID, removed);
  records::PendingIntent second = records::recordDeleteIntent(&journal_, source_repo_.ID, kept);

  const std::vector<std::string> lines = Recover();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(": completed kind=delete"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(": unstarted kind=delete"), std::string::npos) << lines[1];
  EXPECT_FALSE(HasRecord(*source_.db, removed.ID));
  EXPECT_TRUE(HasRecord(*source_.db, kept.ID));
  EXPECT_EQ(ReadFile(source_.root + "/kept.iso"), "bytes");
}

TEST_F(IntentRecoveryTest, UnreachableRepositoryKeepsItsIntentAndAGoneOneDropsIt) {
  records::OperationIntent intent;
  intent.Kind = records::kIntentRelocate;
  intent.RepoID = target_repo_.ID;
  intent.RecordID = 1;
  intent.Path = "a.iso";
  intent.TargetPath = "OS/a.iso";
  Journal(intent);
  intent.RepoID = 999;  // no such repository
  Journal(intent);
  // The target's root goes away, as a device that is not plugged in.
  std::filesystem::rename(target_.root, target_.root + ".away");

  std::vector<std::string> lines = Recover();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(": deferred kind=relocate"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(": dropped kind=relocate"), std::string::npos) << lines[1];
  EXPECT_EQ(JournalRows(), 1);

  std::filesystem::rename(target_.root + ".away", target_.root);
  lines = Recover();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": dropped kind=relocate"), std::string::npos)
      << lines[0];  // no record 1
  EXPECT_EQ(JournalRows(), 0);
}

TEST_F(IntentRecoveryTest, TransferToAnUnreachableTargetFlagsASourceWhoseFileLeft) {
  models::RepoISO left = Insert(*source_.db, "gone.iso", "u1");   // its file reached the target
  models::RepoISO stays = Insert(*source_.db, "here.iso", "u2");  // its copy had not finished
  WriteFile(source_.root + "/here.iso", "bytes");
  for (const models::RepoISO& row : {left, stays}) {
    records::OperationIntent intent;
    intent.Kind = records::kIntentMerge;
    intent.RepoID = source_repo_.ID;
    intent.TargetRepoID = target_repo_.ID;
    intent.RecordID = row.ID;
    intent.RecordUUID = row.UUID;
    intent.Path = row.Path;
    Journal(intent);
  }
  std::filesystem::rename(target_.root, target_.root + ".away");

  const std::vector<std::string> lines = Recover();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(": deferred kind=merge"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("flagged_source_missing=true"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find("flagged_source_missing"), std::string::npos) << lines[1];
  EXPECT_TRUE(source_.db->FindByKey<models::RepoISO>(left.ID)->IsMissing);
  EXPECT_FALSE(source_.db->FindByKey<models::RepoISO>(stays.ID)->IsMissing);
  EXPECT_EQ(JournalRows(), 2);  // decided once the target is back
}

TEST_F(IntentRecoveryTest, SettledIntentLeavesNoRowAndNoJournalRecordsNothing) {
  EXPECT_FALSE(records::recordTransferIntent(nullptr, records::kIntentMove, 1, 2, models::RepoISO{})
                   .recorded());
  {
    records::PendingIntent pending =
        records::recordTransferIntent(&journal_, records::kIntentMove, 1, 2, models::RepoISO{});
    EXPECT_TRUE(pending.recorded());
    EXPECT_EQ(JournalRows(), 1);
  }
  EXPECT_EQ(JournalRows(), 0);
  {
    // The records of a merge: each replaces the one before in one commit.
    records::PendingIntent pending(&journal_);
    for (uint64_t id = 1; id <= 3; ++id) {
      models::RepoISO row;
      row.ID = id;
      pending.Replace(records::transferIntent(records::kIntentMerge, 1, 2, row));
      EXPECT_TRUE(pending.recorded());
      ASSERT_EQ(JournalRows(), 1);
      EXPECT_EQ(platform_.main_db().First<records::OperationIntent>("")->RecordID, id);
    }
  }
  EXPECT_EQ(JournalRows(), 0);
  {
    // A batch: replaced whole; a record it holds is covered without a row
    // more, one it does not (or whose path changed since) gets its own.
    auto merge_of = [](uint64_t id, const std::string& path) {
      models::RepoISO row;
      row.ID = id;
      row.UUID = "u" + std::to_string(id);
      row.Path = path;
      return records::transferIntent(records::kIntentMerge, 1, 2, row);
    };
    records::PendingIntent pending(&journal_);
    pending.Replace({merge_of(1, "a.iso"), merge_of(2, "b.iso"), merge_of(3, "c.iso")});
    EXPECT_EQ(JournalRows(), 3);
    pending.Cover(merge_of(2, "b.iso"));
    EXPECT_EQ(JournalRows(), 3);
    pending.Cover(merge_of(2, "moved/b.iso"));
    pending.Cover(merge_of(4, "d.iso"));
    EXPECT_EQ(JournalRows(), 5);
    base::StatusOr<int64_t> moved = platform_.main_db().Count<records::OperationIntent>(
        "record_id = ? AND path = ?",
        {orm::ToValue(uint64_t{2}), orm::ToValue(std::string("moved/b.iso"))});
    ASSERT_THAT(moved, IsOk());
    EXPECT_EQ(*moved, 1);
    pending.Replace({merge_of(5, "e.iso")});
    EXPECT_EQ(JournalRows(), 1);
  }
  EXPECT_EQ(JournalRows(), 0);
  EXPECT_TRUE(Recover().empty());
}

}  // namespace
}  // namespace repository
