// The deletion of one record of an internal repository of a temporary
// platform (a SQLite catalogue and files on disk): with and without its
// file, a file another record names, a missing file, and the gate of the
// delete switch.
#include "records/deletion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/testing/status_matchers.h"
#include "fs/testing/temp_tree.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "repository/storage_root.h"
#include "repository/testing/repo_fixture.h"

namespace records {
namespace {

using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using fs::testing::Exists;
using fs::testing::ReadFile;
using fs::testing::WriteFile;

class DeletionTest : public repository::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    repo_ = AddRepo("a", "a");
    db_ = OpenRepo(repo_);
    ASSERT_TRUE(db_.db);
    auto storage = repository::storageRootOf(repo_);
    ASSERT_THAT(storage, IsOk());
    storage_ = *storage;
  }
  void TearDown() override {
    db_ = {};
    RepoTest::TearDown();
  }

  Deletion Delete(const models::RepoISO& record, DeletionRequest request) {
    request.registry = &registry();
    return DeleteRecord(repo_.ID, db_, storage_, record, request);
  }
  // A record of `rel` with the file written, stored as missing or not.
  models::RepoISO WithFile(const std::string& rel, bool is_missing = false) {
    models::RepoISO record = AddFileRecord(repo_, rel, "bytes of " + rel);
    if (is_missing) MarkMissing(&record);
    return record;
  }
  void MarkMissing(models::RepoISO* record) {
    record->IsMissing = true;
    EXPECT_THAT(db_.db->Save(*record), IsOk());
  }

  models::Repository repo_;
  repository::RepoDatabase db_;
  std::string storage_;
};

// Every combination of the request and of what lies at the path: what the
// deletion reports and what is left of the row and the file.
TEST_F(DeletionTest, OutcomesByRequestAndFile) {
  enum class File { kPresent, kAbsent };
  struct Case {
    const char* name;
    DeletionRequest request;
    bool is_missing;
    File file;
    std::optional<DeletionStep> step;  // nullopt: deleted
    bool file_existed;
    bool file_missing;
  } cases[] = {
      {"with the file",
       {.with_file = true, .delete_switch_on = true},
       false,
       File::kPresent,
       std::nullopt,
       true,
       false},
      {"row only",
       {.with_file = false, .delete_switch_on = true},
       false,
       File::kPresent,
       std::nullopt,
       false,
       false},
      {"with a missing file",
       {.with_file = true, .delete_switch_on = true},
       false,
       File::kAbsent,
       std::nullopt,
       false,
       true},
      {"row only, file missing",
       {.with_file = false, .delete_switch_on = true},
       false,
       File::kAbsent,
       std::nullopt,
       false,
       false},
      {"switch off",
       {.with_file = false, .delete_switch_on = false},
       false,
       File::kPresent,
       DeletionStep::kSwitchOff,
       false,
       false},
      {"switch off, with the file",
       {.with_file = true, .delete_switch_on = false},
       false,
       File::kPresent,
       DeletionStep::kSwitchOff,
       false,
       false},
      {"switch off, stored missing and absent",
       {.with_file = false, .delete_switch_on = false},
       true,
       File::kAbsent,
       std::nullopt,
       false,
       false},
      {"switch off, stored missing and absent, with the file",
       {.with_file = true, .delete_switch_on = false},
       true,
       File::kAbsent,
       std::nullopt,
       false,
       true},
      // A stored flag may be stale: a file that is back is not removed.
      {"switch off, stored missing but back",
       {.with_file = false, .delete_switch_on = false},
       true,
       File::kPresent,
       DeletionStep::kSwitchOff,
       false,
       false},
      {"switch off, stored missing but back, with the file",
       {.with_file = true, .delete_switch_on = false},
       true,
       File::kPresent,
       DeletionStep::kSwitchOff,
       false,
       false},
      // Not stored missing, yet absent: the switch still keeps it.
      {"switch off, absent but not stored missing",
       {.with_file = false, .delete_switch_on = false},
       false,
       File::kAbsent,
       DeletionStep::kSwitchOff,
       false,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "lib/" + std::to_string(n++) + ".iso";
    models::RepoISO record = WithFile(rel, c.is_missing);
    if (c.file == File::kAbsent) std::filesystem::remove(RepoPath(repo_, rel));

    const Deletion done = Delete(record, c.request);
    if (c.step) {
      ASSERT_TRUE(done.failure);
      EXPECT_EQ(done.failure->step, *c.step);
      EXPECT_THAT(done.failure->cause, IsOk());
    } else {
      EXPECT_FALSE(done.failure) << done.failure->cause.message();
    }
    EXPECT_EQ(done.file_existed, c.file_existed);
    EXPECT_EQ(done.file_missing, c.file_missing);
    EXPECT_FALSE(done.file_shared);
    const bool row_stays = c.step.has_value();
    EXPECT_EQ(FindRecord(repo_, record.ID).has_value(), row_stays);
    const bool file_stays = c.file == File::kPresent && !(c.request.with_file && !c.step);
    EXPECT_EQ(Exists(RepoPath(repo_, rel)), file_stays);
    if (file_stays) {
      EXPECT_EQ(ReadFile(RepoPath(repo_, rel)), "bytes of " + rel);
    }
  }
}

// A file another record names is not the deleted record's alone: only the
// row goes, and the other record still names its file.
TEST_F(DeletionTest, FileNamedByAnotherRecordStays) {
  const models::RepoISO first = WithFile("lib/x.iso");
  models::RepoISO second;
  second.FileName = "x.iso";
  second.Path = "lib/x.iso";
  second = AddRecord(repo_, second);

  const Deletion done = Delete(first, {.with_file = true, .delete_switch_on = true});
  ASSERT_FALSE(done.failure) << done.failure->cause.message();
  EXPECT_TRUE(done.file_shared);
  EXPECT_TRUE(done.file_existed);
  EXPECT_FALSE(FindRecord(repo_, first.ID).has_value());
  EXPECT_TRUE(FindRecord(repo_, second.ID).has_value());
  EXPECT_EQ(ReadFile(RepoPath(repo_, "lib/x.iso")), "bytes of lib/x.iso");
}

TEST_F(DeletionTest, RecordGoneMeanwhile) {
  const models::RepoISO record = WithFile("lib/x.iso");
  ASSERT_THAT(db_.db->DeleteByKey<models::RepoISO>(record.ID), IsOk());
  const Deletion done = Delete(record, {.with_file = true, .delete_switch_on = true});
  ASSERT_TRUE(done.failure);
  EXPECT_EQ(done.failure->step, DeletionStep::kRecordGone);
  EXPECT_THAT(done.failure->cause, IsOk());
  EXPECT_TRUE(Exists(RepoPath(repo_, "lib/x.iso")));
}

// The gate decides on the record as stored when the lock is taken, not on
// the copy the caller read.
TEST_F(DeletionTest, GateReadsTheRecordAgain) {
  models::RepoISO record = WithFile("lib/x.iso");
  std::filesystem::remove(RepoPath(repo_, "lib/x.iso"));
  models::RepoISO read = record;
  read.IsMissing = true;  // the caller's copy says missing; the row does not
  Deletion done = Delete(read, {.with_file = false, .delete_switch_on = false});
  ASSERT_TRUE(done.failure);
  EXPECT_EQ(done.failure->step, DeletionStep::kSwitchOff);

  MarkMissing(&record);
  done = Delete(record, {.with_file = false, .delete_switch_on = false});
  EXPECT_FALSE(done.failure) << done.failure->cause.message();
  EXPECT_FALSE(FindRecord(repo_, record.ID).has_value());
}

// A row that cannot be deleted is reported after the file went; the file
// is not put back (the intent lets start-up delete the row).
TEST_F(DeletionTest, RowRefusedAfterTheFileWent) {
  const models::RepoISO record = WithFile("lib/x.iso");
  ExecRepoSQL(repo_,
              "CREATE TRIGGER no_delete BEFORE DELETE ON repoisos "
              "BEGIN SELECT RAISE(ABORT, 'deletes refused'); END");
  const Deletion done = Delete(record, {.with_file = true, .delete_switch_on = true});
  ASSERT_TRUE(done.failure);
  EXPECT_EQ(done.failure->step, DeletionStep::kDeleteRow);
  EXPECT_THAT(done.failure->cause, base::testing::StatusIs(base::ErrorKind::kDatabase));
  EXPECT_TRUE(done.file_existed);
  EXPECT_FALSE(Exists(RepoPath(repo_, "lib/x.iso")));
  EXPECT_TRUE(FindRecord(repo_, record.ID).has_value());
}

TEST_F(DeletionTest, RecordFileIsAbsentAndDeletionAllowed) {
  const std::string root = RepoPath(repo_, "");
  models::RepoISO present = WithFile("lib/x.iso");
  models::RepoISO gone = WithFile("lib/y.iso");
  std::filesystem::remove(RepoPath(repo_, "lib/y.iso"));
  models::RepoISO dir = WithFile("lib/z.iso");
  std::filesystem::remove(RepoPath(repo_, "lib/z.iso"));
  std::filesystem::create_directory(RepoPath(repo_, "lib/z.iso"));
  models::RepoISO outside;
  outside.Path = "../../outside.iso";
  WriteFile(RepoPath(repo_, "../../outside.iso"), "outside");

  EXPECT_THAT(recordFileIsAbsent(registry(), root, storage_, present), IsOkAndHolds(false));
  EXPECT_THAT(recordFileIsAbsent(registry(), root, storage_, gone), IsOkAndHolds(true));
  EXPECT_THAT(recordFileIsAbsent(registry(), root, storage_, dir), IsOkAndHolds(true));
  EXPECT_THAT(recordFileIsAbsent(registry(), root, storage_, outside), IsOkAndHolds(true));

  EXPECT_THAT(deletionAllowed(registry(), root, storage_, present, true), IsOkAndHolds(true));
  EXPECT_THAT(deletionAllowed(registry(), root, storage_, gone, false), IsOkAndHolds(false));
  gone.IsMissing = true;
  EXPECT_THAT(deletionAllowed(registry(), root, storage_, gone, false), IsOkAndHolds(true));
  present.IsMissing = true;
  EXPECT_THAT(deletionAllowed(registry(), root, storage_, present, false), IsOkAndHolds(false));
}

}  // namespace
}  // namespace records
