/*
 * Tests the missing-flag update against a one-record catalogue. Only the flag column changes. No
 * statement runs when nothing would change. A failure leaves the record as it was. A missing row
 * and a transaction both succeed.
 */
#include "records/repoiso_missing_flag.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/status_matchers.h"
#include "records/testing/one_record_catalogue.h"

namespace records {
namespace {

using base::testing::IsOk;
using ::testing::Not;

class MissingFlagTest : public testing::OneRecordCatalogue {
 protected:
  // Every column checked later gets a known value, so ChangesOnlyTheFlag can see each one survive.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OneRecordCatalogue::SetUp());
    record_.FileName = "a.iso";
    record_.Path = "OS/a.iso";
    record_.MD5 = "0123456789abcdef0123456789abcdef";
    record_.SizeBytes = 42;
    record_.Tags = "a";
    InsertRecord();
  }
};

TEST_F(MissingFlagTest, ChangesOnlyTheFlag) {
  ASSERT_THAT(updateRepoISOMissingFlag(*db_, &record_, true), IsOk());
  EXPECT_TRUE(record_.IsMissing);
  models::RepoISO stored = Stored();
  EXPECT_TRUE(stored.IsMissing);
  EXPECT_EQ(stored.Path, "OS/a.iso");
  EXPECT_EQ(stored.MD5, record_.MD5);
  EXPECT_EQ(stored.SizeBytes, 42);

  // Another column changed by someone else stays as they left it.
  ASSERT_THAT(db_->Exec("UPDATE repoisos SET tags = 'b' WHERE id = ?", {orm::ToValue(record_.ID)}),
              IsOk());
  ASSERT_THAT(updateRepoISOMissingFlag(*db_, &record_, false), IsOk());
  EXPECT_FALSE(Stored().IsMissing);
  EXPECT_EQ(Stored().Tags, "b");
}

TEST_F(MissingFlagTest, EqualFlagOrNoRecordRunsNoStatement) {
  // With the connection closed, the Ok results below prove no statement ran, and the failing call
  // proves a differing flag does run one.
  db_->Close();  // any statement would fail now
  EXPECT_THAT(updateRepoISOMissingFlag(*db_, &record_, false), IsOk());
  EXPECT_THAT(updateRepoISOMissingFlag(*db_, nullptr, true), IsOk());
  base::Status failed = updateRepoISOMissingFlag(*db_, &record_, true);
  EXPECT_THAT(failed, Not(IsOk()));
  EXPECT_FALSE(record_.IsMissing);  // left as it was
}

TEST_F(MissingFlagTest, GoneRowIsNoErrorAndTransactionsWork) {
  models::RepoISO ghost = record_;
  ghost.ID = record_.ID + 100;
  // The ID 100 past the inserted row names no row; the update affects nothing, yet returns Ok and
  // sets the in-memory flag.
  EXPECT_THAT(updateRepoISOMissingFlag(*db_, &ghost, true), IsOk());
  EXPECT_TRUE(ghost.IsMissing);

  // The same function runs on a transaction handle, and its write can be read back once the
  // transaction commits.
  ASSERT_THAT(
      db_->Transaction([&](orm::Tx& tx) { return updateRepoISOMissingFlag(tx, &record_, true); }),
      IsOk());
  EXPECT_TRUE(Stored().IsMissing);
}

}  // namespace
}  // namespace records
