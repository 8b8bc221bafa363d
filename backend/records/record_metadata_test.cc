#include "records/record_metadata.h"

#include <gtest/gtest.h>

#include "base/testing/status_matchers.h"
#include "records/relocation.h"
#include "records/testing/one_record_catalogue.h"
#include "repository/testing/temp_platform.h"

namespace records {
namespace {

using base::testing::IsOk;

// A catalogue over a root outside every registered one, with a registry that
// the path noted as changed is resolved against.
class StoreExaminedMetadataTest : public testing::OneRecordCatalogue {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OneRecordCatalogue::SetUp());
    record_.Path = "in/x.iso";
    record_.FileName = "x.iso";
    InsertRecord();
  }

  base::Status Store() {
    return storeExaminedMetadata(platform_.registry(), *db_, tree_ / "root", record_,
                                 {{"size_bytes", int64_t{5}}});
  }
  int64_t StoredSize() const { return Stored().SizeBytes; }

  repository::testing::TempPlatform platform_;
};

TEST_F(StoreExaminedMetadataTest, StoresWhatWasMeasuredWhileTheRowNamesTheFileExamined) {
  ASSERT_THAT(Store(), IsOk());
  EXPECT_EQ(StoredSize(), 5);
}

// Another request came between the examination and the store: what was
// measured is stored nowhere.
TEST_F(StoreExaminedMetadataTest, RowGivenAnotherPathOrDeletedMeanwhileIsLeftAlone) {
  const int64_t before = StoredSize();
  ASSERT_THAT(db_->Update<models::RepoISO>(record_.ID, {{"path", std::string("in/y.iso")}}),
              IsOk());
  EXPECT_TRUE(isRecordGone(Store()));
  EXPECT_EQ(StoredSize(), before);

  ASSERT_THAT(db_->DeleteByKey<models::RepoISO>(record_.ID), IsOk());
  EXPECT_TRUE(isRecordGone(Store()));
}

}  // namespace
}  // namespace records
