#include "records/record_metadata.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fs/testing/temp_tree.h"
#include "orm/db.h"
#include "records/relocation.h"

namespace records {
namespace {

using fs::testing::TempTree;

class StoreExaminedMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = orm::DB::Open(tree_ / "repo.db");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    ASSERT_TRUE(db_->AutoMigrate<models::RepoISO>().ok());
    examined_.Path = "in/x.iso";
    examined_.FileName = "x.iso";
    ASSERT_TRUE(db_->Insert(examined_).ok());
  }

  base::Status Store() {
    return storeExaminedMetadata(*db_, tree_ / "root", examined_, {{"size_bytes", int64_t{5}}});
  }
  int64_t StoredSize() const {
    return db_->FindByKey<models::RepoISO>(examined_.ID).value().SizeBytes;
  }

  TempTree tree_;
  std::shared_ptr<orm::DB> db_;
  models::RepoISO examined_;
};

TEST_F(StoreExaminedMetadataTest, StoresWhatWasMeasuredWhileTheRowNamesTheFileExamined) {
  ASSERT_TRUE(Store().ok());
  EXPECT_EQ(StoredSize(), 5);
}

// Another request came between the examination and the store: what was
// measured is stored nowhere.
TEST_F(StoreExaminedMetadataTest, RowGivenAnotherPathOrDeletedMeanwhileIsLeftAlone) {
  const int64_t before = StoredSize();
  ASSERT_TRUE(db_->Update<models::RepoISO>(examined_.ID, {{"path", std::string("in/y.iso")}}).ok());
  EXPECT_TRUE(isRecordGone(Store()));
  EXPECT_EQ(StoredSize(), before);

  ASSERT_TRUE(db_->DeleteByKey<models::RepoISO>(examined_.ID).ok());
  EXPECT_TRUE(isRecordGone(Store()));
}

}  // namespace
}  // namespace records
