#include "records/relocation.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/status_matchers.h"
#include "fs/testing/temp_tree.h"
#include "records/testing/one_record_catalogue.h"
#include "repository/testing/temp_platform.h"

namespace records {
namespace {

using base::testing::IsOk;
using fs::testing::Exists;
using fs::testing::ReadFile;
using fs::testing::WriteFile;

// A catalogue over a root outside every registered one, with a registry to
// ask the source's owner of.
class RelocationTest : public testing::OneRecordCatalogue {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OneRecordCatalogue::SetUp());
    root_ = tree_ / "root";
    WriteFile(root_ + "/in/x.iso", "image");
    record_.Path = "in/x.iso";
    record_.FileName = "x.iso";
    InsertRecord();
  }

  RelocationRequest To(const std::string& rel) const {
    RelocationRequest r;
    r.repo_id = 1;
    r.root = root_;
    r.source_abs = root_ + "/in/x.iso";
    r.target_abs = root_ + "/" + rel;
    r.registry = &platform_.registry();
    return r;
  }

  repository::testing::TempPlatform platform_;
  std::string root_;
};

TEST_F(RelocationTest, MovesTheFileAndStoresItsPlaceWithTheColumnsAsked) {
  RelocationRequest r = To("OS/y.iso");
  r.columns = {.is_os = 1, .is_entertainment = 0, .tags = true};
  const Relocation done = RelocateRecord(*db_, &record_, r);
  ASSERT_FALSE(done.failure) << done.failure->cause.message();
  EXPECT_TRUE(done.placed.moved);
  EXPECT_TRUE(done.place_changed);
  EXPECT_EQ(ReadFile(root_ + "/OS/y.iso"), "image");
  const models::RepoISO stored = Stored();
  EXPECT_EQ(stored.Path, "OS/y.iso");
  EXPECT_EQ(stored.FileName, "y.iso");
  EXPECT_TRUE(stored.IsOS);
  EXPECT_EQ(record_.Path, stored.Path);
  EXPECT_EQ(record_.Tags, stored.Tags);
}

// A row that fails its update, or is gone, never leaves the file where no
// row names it: the file goes back.
TEST_F(RelocationTest, FileGoesBackWhenTheRowCannotTakeIt) {
  struct Case {
    const char* sql;
    RelocationStep step;
  } cases[] = {
      {"CREATE TRIGGER no_update BEFORE UPDATE ON repoisos "
       "BEGIN SELECT RAISE(ABORT, 'updates refused'); END",
       RelocationStep::kUpdate},
      {"DELETE FROM repoisos", RelocationStep::kRowGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_THAT(db_->Exec(c.sql), IsOk());
    const Relocation done = RelocateRecord(*db_, &record_, To("OS/y.iso"));
    ASSERT_TRUE(done.failure);
    EXPECT_EQ(done.failure->step, c.step);
    EXPECT_THAT(done.failure->detail.move_back, IsOk()) << done.failure->detail.move_back.message();
    EXPECT_EQ(ReadFile(root_ + "/in/x.iso"), "image");
    EXPECT_FALSE(Exists(root_ + "/OS/y.iso"));
    EXPECT_EQ(record_.Path, "in/x.iso");
  }
}

// A file already where its row says: nothing is written unless asked.
TEST_F(RelocationTest, UnchangedPlaceWritesOnlyWhatIsAsked) {
  ASSERT_THAT(db_->Exec("CREATE TRIGGER no_update BEFORE UPDATE ON repoisos "
                        "BEGIN SELECT RAISE(ABORT, 'updates refused'); END"),
              IsOk());
  const Relocation same = RelocateRecord(*db_, &record_, To("in/x.iso"));
  EXPECT_FALSE(same.failure);
  EXPECT_FALSE(same.place_changed);
  RelocationRequest stored = To("in/x.iso");
  stored.store_unchanged = true;
  const Relocation written = RelocateRecord(*db_, &record_, stored);
  ASSERT_TRUE(written.failure);
  EXPECT_EQ(written.failure->step, RelocationStep::kUpdate);
  EXPECT_EQ(ReadFile(root_ + "/in/x.iso"), "image");
}

// The free-name search passes over the names other records hold, their
// files missing or not, in both spellings a stored path may have.
TEST_F(RelocationTest, PassesOverNamesOtherRecordsHold) {
  for (const char* held : {"OS/y.iso", "/OS/y_1.iso"}) {
    models::RepoISO missing;
    missing.Path = held;
    missing.FileName = "y.iso";
    missing.IsMissing = true;
    ASSERT_THAT(db_->Insert(missing), IsOk());
  }
  WriteFile(root_ + "/OS/y_2.iso", "no record names this one");
  const Relocation done = RelocateRecord(*db_, &record_, To("OS/y.iso"));
  ASSERT_FALSE(done.failure) << done.failure->cause.message();
  EXPECT_EQ(Stored().Path, "OS/y_3.iso");
  EXPECT_EQ(ReadFile(root_ + "/OS/y_3.iso"), "image");
  EXPECT_EQ(ReadFile(root_ + "/OS/y_2.iso"), "no record names this one");
  EXPECT_FALSE(Exists(root_ + "/OS/y.iso"));

  // Its own name is its own.
  RelocationRequest own = To("OS/y_3.iso");
  own.source_abs = root_ + "/OS/y_3.iso";
  const Relocation again = RelocateRecord(*db_, &record_, own);
  ASSERT_FALSE(again.failure);
  EXPECT_FALSE(again.placed.moved);
  EXPECT_EQ(Stored().Path, "OS/y_3.iso");
}

}  // namespace
}  // namespace records
