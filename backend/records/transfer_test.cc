// The transfer of one record between two internal repositories of a
// temporary platform (SQLite catalogues and files on disk): what a
// transfer moves, and at which step it stops with which cause, leaving
// every file named by one record.
#include "records/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
using base::testing::StatusIs;
using fs::testing::Exists;
using fs::testing::MakeDirs;
using fs::testing::ReadFile;
using fs::testing::WriteFile;

// A record of the path `rel` with no file behind it.
models::RepoISO Named(const std::string& rel) {
  models::RepoISO record;
  record.FileName = std::filesystem::path(rel).filename();
  record.Path = rel;
  return record;
}

class TransferTest : public repository::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    a_ = AddRepo("a", "a");
    b_ = AddRepo("b", "b");
    adb_ = OpenRepo(a_);
    bdb_ = OpenRepo(b_);
    ASSERT_TRUE(adb_.db && bdb_.db);
    record_ = AddFileRecord(a_, "lib/x.iso", "image bytes");
  }
  void TearDown() override {
    adb_ = {};
    bdb_ = {};
    RepoTest::TearDown();
  }

  Transfer Move(const models::RepoISO& record) {
    const TransferEnd source{a_.ID, &adb_, repository::storageRootOf(a_)};
    const TransferEnd target{b_.ID, &bdb_, repository::storageRootOf(b_)};
    return TransferRecord(
        record, source, target,
        {.intent_kind = kIntentMove, .journal = nullptr, .registry = &registry(), .moving = {}});
  }

  // The source as the fixture made it: its file and its record, untouched.
  void ExpectSourceIntact() {
    EXPECT_EQ(ReadFile(RepoPath(a_, "lib/x.iso")), "image bytes");
    const std::optional<models::RepoISO> stored = FindRecord(a_, record_.ID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Path, "lib/x.iso");
  }
  // The records of the target whose path is `path`.
  size_t TargetRecordsAt(const std::string& path) {
    auto rows = bdb_.db->Find<models::RepoISO>("path = ?", {path}, "id");
    EXPECT_THAT(rows, IsOk());
    return rows.ok() ? rows->size() : 0;
  }

  models::Repository a_;
  models::Repository b_;
  repository::RepoDatabase adb_;
  repository::RepoDatabase bdb_;
  models::RepoISO record_;
};

// The file keeps its path relative to the root; the new record carries
// every column of the source record as stored, with an id of its own and
// the token of the transfer's intent; the source record is gone.
TEST_F(TransferTest, MovesTheFileAndTheRecordWithItsColumns) {
  models::RepoISO full;
  full.FileName = "y.iso";
  full.Path = "OS/y.iso";
  full.UUID = "uuid-of-y";
  full.IsOS = true;
  full.MD5 = "0123456789abcdef0123456789abcdef";
  full.SizeBytes = 11;
  full.Tags = "os,linux";
  full.MountPath = "/mnt/y";
  WriteFile(RepoPath(a_, "OS/y.iso"), "other bytes");
  full = AddRecord(a_, full);
  // An unrelated target record takes id 1, so the copy's id is its own.
  AddRecord(b_, Named("z.iso"));

  const Transfer moved = Move(full);
  ASSERT_FALSE(moved.failure) << moved.failure->cause.message();
  EXPECT_FALSE(Exists(RepoPath(a_, "OS/y.iso")));
  EXPECT_EQ(ReadFile(RepoPath(b_, "OS/y.iso")), "other bytes");
  EXPECT_FALSE(FindRecord(a_, full.ID).has_value());
  EXPECT_TRUE(FindRecord(a_, record_.ID).has_value());

  const std::optional<models::RepoISO> stored = FindRecord(b_, moved.record.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->ID, 1u);
  EXPECT_EQ(stored->FileName, "y.iso");
  EXPECT_EQ(stored->Path, "OS/y.iso");
  EXPECT_EQ(stored->UUID, "uuid-of-y");
  EXPECT_TRUE(stored->IsOS);
  EXPECT_FALSE(stored->IsEntertament);
  EXPECT_EQ(stored->MD5, full.MD5);
  EXPECT_EQ(stored->SizeBytes, 11);
  EXPECT_EQ(stored->Tags, "os,linux");
  EXPECT_EQ(stored->MountPath, "/mnt/y");
  EXPECT_FALSE(stored->IntentToken.empty());
  EXPECT_EQ(stored->IntentToken, moved.record.IntentToken);
}

// The transfer reads the record again under the locks: the path stored
// now is the one moved, not the one the caller read.
TEST_F(TransferTest, MovesTheRecordAsStoredNow) {
  models::RepoISO stale = record_;
  stale.Path = "elsewhere/x.iso";
  const Transfer moved = Move(stale);
  ASSERT_FALSE(moved.failure) << moved.failure->cause.message();
  EXPECT_EQ(ReadFile(RepoPath(b_, "lib/x.iso")), "image bytes");
  EXPECT_EQ(moved.record.Path, "lib/x.iso");
}

// Each refusal found by the checks, before anything changed: the step, no
// cause, and the source file and record as they were.
TEST_F(TransferTest, RefusalsBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    TransferStep step;
  } cases[] = {
      {"target file exists", [&] { WriteFile(RepoPath(b_, "lib/x.iso"), "target's own"); },
       TransferStep::kTargetFileExists},
      {"dangling link at the target",
       [&] {
         MakeDirs(RepoPath(b_, "lib"));
         std::filesystem::create_symlink("nowhere.iso", RepoPath(b_, "lib/x.iso"));
       },
       TransferStep::kTargetFileExists},
      {"target directory exists", [&] { MakeDirs(RepoPath(b_, "lib/x.iso")); },
       TransferStep::kTargetDirExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(RepoPath(b_, "lib"));
    c.arrange();
    const Transfer moved = Move(record_);
    ASSERT_TRUE(moved.failure);
    EXPECT_EQ(moved.failure->step, c.step);
    EXPECT_THAT(moved.failure->cause, IsOk());
    ExpectSourceIntact();
    EXPECT_EQ(TargetRecordsAt("lib/x.iso"), 0u);
  }
}

TEST_F(TransferTest, TargetFileExistsKeepsTheTargetFile) {
  WriteFile(RepoPath(b_, "lib/x.iso"), "target's own");
  const Transfer moved = Move(record_);
  ASSERT_TRUE(moved.failure);
  EXPECT_EQ(moved.failure->step, TransferStep::kTargetFileExists);
  EXPECT_EQ(ReadFile(RepoPath(b_, "lib/x.iso")), "target's own");
  ExpectSourceIntact();
}

TEST_F(TransferTest, TargetRecordExistsGivesItsId) {
  AddRecord(b_, Named("first.iso"));
  const models::RepoISO holder = AddRecord(b_, Named("lib/x.iso"));
  const Transfer moved = Move(record_);
  ASSERT_TRUE(moved.failure);
  EXPECT_EQ(moved.failure->step, TransferStep::kTargetRecordExists);
  EXPECT_THAT(moved.failure->cause, IsOk());
  EXPECT_EQ(moved.failure->detail.existing_id, holder.ID);
  ExpectSourceIntact();
  EXPECT_FALSE(Exists(RepoPath(b_, "lib/x.iso")));
  EXPECT_EQ(TargetRecordsAt("lib/x.iso"), 1u);
}

TEST_F(TransferTest, SourceRecordGone) {
  ASSERT_THAT(adb_.db->DeleteByKey<models::RepoISO>(record_.ID), IsOk());
  const Transfer moved = Move(record_);
  ASSERT_TRUE(moved.failure);
  EXPECT_EQ(moved.failure->step, TransferStep::kSourceRecordGone);
  EXPECT_THAT(moved.failure->cause, IsOk());
  EXPECT_EQ(ReadFile(RepoPath(a_, "lib/x.iso")), "image bytes");
  EXPECT_FALSE(Exists(RepoPath(b_, "lib/x.iso")));
  EXPECT_EQ(TargetRecordsAt("lib/x.iso"), 0u);
}

TEST_F(TransferTest, SourceMissingOrNotAFile) {
  std::filesystem::remove(RepoPath(a_, "lib/x.iso"));
  Transfer moved = Move(record_);
  ASSERT_TRUE(moved.failure);
  EXPECT_EQ(moved.failure->step, TransferStep::kSourceMissing);
  EXPECT_THAT(moved.failure->cause, IsOk());

  MakeDirs(RepoPath(a_, "lib/x.iso"));
  moved = Move(record_);
  ASSERT_TRUE(moved.failure);
  EXPECT_EQ(moved.failure->step, TransferStep::kSourceNotFile);
  EXPECT_THAT(moved.failure->cause, IsOk());  // a directory carries no cause
  EXPECT_TRUE(FindRecord(a_, record_.ID).has_value());
  EXPECT_EQ(TargetRecordsAt("lib/x.iso"), 0u);
}

// A target record that cannot be inserted stops the transfer before the
// file moves.
TEST_F(TransferTest, InsertRefusedLeavesTheSource) {
  ExecRepoSQL(b_,
              "CREATE TRIGGER no_insert BEFORE INSERT ON repoisos "
              "BEGIN SELECT RAISE(ABORT, 'inserts refused'); END");
  const Transfer moved = Move(record_);
  ASSERT_TRUE(moved.failure);
  EXPECT_EQ(moved.failure->step, TransferStep::kInsert);
  EXPECT_THAT(moved.failure->cause, StatusIs(base::ErrorKind::kDatabase));
  EXPECT_THAT(moved.failure->cause.message(), ::testing::HasSubstr("inserts refused"));
  ExpectSourceIntact();
  EXPECT_FALSE(Exists(RepoPath(b_, "lib/x.iso")));
}

// The file moved but the source record could not be deleted: the file goes
// back to the source and the target record is removed, so the one record
// left names the file.
TEST_F(TransferTest, SourceRowKeptMovesTheFileBack) {
  ExecRepoSQL(a_,
              "CREATE TRIGGER no_delete BEFORE DELETE ON repoisos "
              "BEGIN SELECT RAISE(ABORT, 'deletes refused'); END");
  bool moving_called = false;
  const TransferEnd source{a_.ID, &adb_, repository::storageRootOf(a_)};
  const TransferEnd target{b_.ID, &bdb_, repository::storageRootOf(b_)};
  const Transfer moved = TransferRecord(record_, source, target,
                                        {
                                            .intent_kind = kIntentMove,
                                            .journal = nullptr,
                                            .registry = &registry(),
                                            .moving = [&] { moving_called = true; },
                                        });
  ASSERT_TRUE(moved.failure);
  EXPECT_TRUE(moving_called);
  EXPECT_EQ(moved.failure->step, TransferStep::kDeleteSourceRow);
  EXPECT_THAT(moved.failure->cause, StatusIs(base::ErrorKind::kDatabase));
  ExpectSourceIntact();
  EXPECT_FALSE(Exists(RepoPath(b_, "lib/x.iso")));
  EXPECT_EQ(TargetRecordsAt("lib/x.iso"), 0u);
}

}  // namespace
}  // namespace records
