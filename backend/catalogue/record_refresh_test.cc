/*
 * Tests RefreshRecord on a repository set up by RepoTest. Each test adds records, with or without
 * files, refreshes them by id and checks the step reached, the flags and the stored record.
 */
#include "catalogue/record_refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/testing/status_matchers.h"
#include "repository/testing/repo_fixture.h"

namespace catalogue {
namespace {

using base::ErrorKind;
using base::testing::StatusIs;

class RecordRefreshTest : public repository::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    repo_ = AddRepo("lib", "lib");
    // The repository database is opened once, and every Refresh call in a test uses it.
    scoped_ = OpenRepo(repo_);
  }
  RecordRefresh Refresh(std::optional<uint64_t> id) {
    // The journal is built from nullptr, so these refreshes are not journaled.
    return RefreshRecord(registry(), records::IntentJournal(nullptr), repo_, scoped_, id);
  }

  models::Repository repo_;
  repository::RepoDatabase scoped_;
};

// A file of unknown size and digest has both filled in; the record is read
// back as stored.
TEST_F(RecordRefreshTest, FillsInSizeAndDigest) {
  const models::RepoISO record = AddFileRecord(repo_, "a.iso", "abc");
  const RecordRefresh done = Refresh(record.ID);
  ASSERT_FALSE(done.failure) << done.failure->cause.message();
  EXPECT_FALSE(done.missing);
  EXPECT_TRUE(done.size_updated);
  EXPECT_TRUE(done.md5_updated);
  // Three bytes were written, so the examined size is 3.
  EXPECT_EQ(done.record.SizeBytes, 3);
  // This is the expected digest of the file's contents, compared as stored text.
  EXPECT_EQ(done.record.MD5, "900150983cd24fb0d6963f7d28e17f72");
  // The record is read from the database afresh, which shows the digest was stored and not only
  // returned.
  EXPECT_EQ(FindRecord(repo_, record.ID)->MD5, done.record.MD5);
}

// No regular file at the record's path: the record is flagged missing and
// the reason told.
TEST_F(RecordRefreshTest, MissingFilesAreFlagged) {
  const struct {
    const char* label;
    const char* rel;
    bool make_dir;
    MissingReason want;
  } cases[] = {
      {"nothing there", "gone.iso", false, MissingReason::kAbsent},
      {"a folder there", "folder.iso", true, MissingReason::kDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A directory at the record's path gives kDirectory; with no directory, nothing is there and
    // the result is kAbsent.
    if (c.make_dir) std::filesystem::create_directories(RepoPath(repo_, c.rel));
    models::RepoISO record;
    record.Path = c.rel;
    record.FileName = c.rel;
    record = AddRecord(repo_, record);
    const RecordRefresh done = Refresh(record.ID);
    ASSERT_FALSE(done.failure) << done.failure->cause.message();
    ASSERT_TRUE(done.missing);
    EXPECT_EQ(*done.missing, c.want);
    // No relocation moved the record, so the missing file was found at the first path.
    EXPECT_FALSE(done.relocated_missing);
    EXPECT_TRUE(done.record.IsMissing);
    EXPECT_TRUE(FindRecord(repo_, record.ID)->IsMissing);
  }
}

// Each failure names its step, with its cause.
TEST_F(RecordRefreshTest, FailuresStopAtTheirStep) {
  models::RepoISO escaping;
  // A relative path that climbs above the root is refused when resolved, with an invalid cause.
  escaping.Path = "../outside.iso";
  escaping.FileName = "outside.iso";
  escaping = AddRecord(repo_, escaping);
  const models::RepoISO stored = AddFileRecord(repo_, "b.iso", "bytes");
  // The trigger is created after both records are added, so it refuses only later updates of
  // repoisos; a refresh of the record with a file then fails at kStore with a database error.
  ExecRepoSQL(repo_,
              "CREATE TRIGGER no_write BEFORE UPDATE ON repoisos "
              "BEGIN SELECT RAISE(ABORT, 'written'); END");
  const struct {
    const char* label;
    std::optional<uint64_t> id;
    RefreshStep want;
    ErrorKind want_kind;
  } cases[] = {
      {"an id no record can have", std::nullopt, RefreshStep::kLookup, ErrorKind::kNotFound},
      {"no such record", 9999, RefreshStep::kLookup, ErrorKind::kNotFound},
      {"a path out of the root", escaping.ID, RefreshStep::kSourcePath, ErrorKind::kInvalid},
      {"the catalogue refuses the write", stored.ID, RefreshStep::kStore, ErrorKind::kDatabase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const RecordRefresh done = Refresh(c.id);
    // ASSERT here, so the step is never read from an empty failure.
    ASSERT_TRUE(done.failure);
    EXPECT_EQ(done.failure->step, c.want);
    EXPECT_THAT(done.failure->cause, StatusIs(c.want_kind)) << done.failure->cause.message();
  }
}

}  // namespace
}  // namespace catalogue
