/*
 * Tests the duplicate clean-up on the main database of a temporary platform. It checks which rows
 * stay, the messages written, and the outcome when the select or the delete fails.
 */
#include "startup/duplicate_isos.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "database/testing/legacy_table.h"
#include "repository/testing/temp_platform.h"

namespace startup {
namespace {

using base::testing::IsOk;
using ::testing::Not;

// A temporary platform whose main database the step is given.
class DeleteDuplicateISOsTest : public ::testing::Test {
 protected:
  repository::testing::TempPlatform platform_;
  database::testing::LegacyTable legacy_{platform_.main_db()};
};

TEST_F(DeleteDuplicateISOsTest, KeepsTheFirstRowOfEachPath) {
  legacy_.Migrate();
  legacy_.AddRow(1, "p");
  legacy_.AddRow(2, "q");
  legacy_.AddRow(3, "p");
  legacy_.AddRow(4, "p ");  // compared byte for byte
  // Paths are not normalised, so "./p" counts as a path of its own and stays.
  legacy_.AddRow(5, "./p");
  legacy_.AddRow(6, "q");
  base::Status st;
  std::string out = base::testing::CaptureFd(
      STDOUT_FILENO, [&] { st = DeleteDuplicateISOs(platform_.main_db()); });
  ASSERT_THAT(st, IsOk()) << st.message();
  EXPECT_NE(out.find("[ISO] 删除path重复记录 2 条\n"), std::string::npos) << out;
  // Rows 3 and 6 go, being the later "p" and the later "q".
  EXPECT_EQ(legacy_.Rows(), (std::vector<std::pair<uint64_t, std::string>>{
                                {1, "p"}, {2, "q"}, {4, "p "}, {5, "./p"}}));

  // A second run finds nothing left to delete and says so.
  out = base::testing::CaptureFd(STDOUT_FILENO,
                                 [&] { st = DeleteDuplicateISOs(platform_.main_db()); });
  ASSERT_THAT(st, IsOk()) << st.message();
  EXPECT_NE(out.find("[ISO] 未发现path重复记录，无需删除\n"), std::string::npos) << out;
  EXPECT_EQ(legacy_.Rows().size(), 4u);
}

TEST_F(DeleteDuplicateISOsTest, NeverTakesARowSharingTheDuplicatesID) {
  // An unkeyed table lets several rows share id 0 and id 7, so deleting by id would also remove
  // the first row of each path.
  legacy_.CreateUnkeyed();
  legacy_.AddRow(0, "a");
  legacy_.AddRow(0, "b");
  legacy_.AddRow(0, "a");
  legacy_.AddRow(7, "c");
  legacy_.AddRow(7, "c");
  base::Status st;
  std::string out = base::testing::CaptureFd(
      STDOUT_FILENO, [&] { st = DeleteDuplicateISOs(platform_.main_db()); });
  ASSERT_THAT(st, IsOk()) << st.message();
  EXPECT_NE(out.find("[ISO] 删除path重复记录 2 条\n"), std::string::npos) << out;
  // The third row and the second (7, "c") go, while the first "a", which shares id 0, stays.
  EXPECT_EQ(legacy_.Rows(),
            (std::vector<std::pair<uint64_t, std::string>>{{0, "a"}, {0, "b"}, {7, "c"}}));
}

TEST_F(DeleteDuplicateISOsTest, Failures) {
  // The select fails: nothing is written, the error goes to the caller.
  base::Status st;
  // Nothing has been migrated yet, so the select fails before any line is written.
  std::string out = base::testing::CaptureFd(
      STDOUT_FILENO, [&] { st = DeleteDuplicateISOs(platform_.main_db()); });
  EXPECT_THAT(st, Not(IsOk()));
  EXPECT_EQ(out.find("[ISO]"), std::string::npos) << out;

  // The delete fails after the line was written; no row goes.
  legacy_.Migrate();
  legacy_.AddRow(1, "p");
  legacy_.AddRow(2, "p");
  // The trigger aborts every delete, so the count line is still written but both rows remain.
  legacy_.Exec(
      "CREATE TRIGGER keep BEFORE DELETE ON `is_os` BEGIN SELECT RAISE(ABORT, 'kept'); END");
  out = base::testing::CaptureFd(STDOUT_FILENO,
                                 [&] { st = DeleteDuplicateISOs(platform_.main_db()); });
  EXPECT_THAT(st, Not(IsOk()));
  EXPECT_NE(st.message().find("kept"), std::string::npos) << st.message();
  EXPECT_NE(out.find("[ISO] 删除path重复记录 1 条\n"), std::string::npos) << out;
  EXPECT_EQ(legacy_.Rows().size(), 2u);
}

}  // namespace
}  // namespace startup
