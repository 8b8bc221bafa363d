#include "normalization/reindex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "base/tracker.h"
#include "fs/testing/temp_tree.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "normalization/reindex_repo.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/repo_fixture.h"

namespace normalization {
namespace {

using base::testing::IsOk;
using base::testing::StatusIs;
using ::testing::ElementsAre;
using ::testing::Not;

// Re-indexes run on a repository over "<home>/lib" with real catalogue files;
// the pipelines they start are waited for before the rows are read.
class ReindexTest : public repository::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    repo_ = AddRepo("lib", "Library");
    // Opened once: a repository whose root is gone cannot be opened again.
    db_ = OpenRepo(repo_);
    ASSERT_NE(db_.db, nullptr);
  }

  // A record whose file is "<root>/<rel>" (written when `on_disk`), with
  // flags and metadata a re-index must not touch.
  models::RepoISO AddKeptRecord(const std::string& rel, bool on_disk, bool is_missing) {
    if (on_disk) fs::testing::WriteFile(RepoPath(repo_, rel), "image bytes");
    models::RepoISO record;
    record.FileName = std::filesystem::path(rel).filename().string();
    record.Path = rel;
    record.IsOS = true;
    record.IsMounted = true;
    record.IsMissing = is_missing;
    record.MD5 = "0123456789abcdef0123456789abcdef";
    record.SizeBytes = 11;
    record.Tags = "kept";
    return AddRecord(repo_, record);
  }

  std::vector<models::RepoISO> Rows() {
    EXPECT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(2)));
    auto rows = db_.db->Find<models::RepoISO>("", {}, "path");
    EXPECT_THAT(rows, IsOk());
    return rows.ok() ? *rows : std::vector<models::RepoISO>{};
  }

  static std::vector<std::string> Paths(const std::vector<models::RepoISO>& rows) {
    std::vector<std::string> out;
    for (const models::RepoISO& row : rows) out.push_back(row.Path);
    return out;
  }

  FullReindexResult Full() {
    FullReindexResult result;
    base::testing::CaptureFd(2, [&] {
      result = RunFullReindex(registry(), records::IntentJournal(nullptr), repo_, db_);
    });
    return result;
  }

  IncrementalReindexResult Incremental() {
    IncrementalReindexResult result;
    base::testing::CaptureFd(2, [&] {
      result = RunIncrementalReindex(registry(), records::IntentJournal(nullptr), repo_, db_);
    });
    return result;
  }

  models::Repository repo_;
  repository::RepoDatabase db_;
};

// The full run: the catalogue becomes the tree, in path order; records of
// gone files are dropped, and what is not an ISO file is not taken.
TEST_F(ReindexTest, FullRunReplacesTheCatalogueWithTheTree) {
  AddKeptRecord("stay.iso", /*on_disk=*/true, /*is_missing=*/false);
  AddKeptRecord("gone.iso", /*on_disk=*/false, /*is_missing=*/false);
  fs::testing::WriteFile(RepoPath(repo_, "sub/new.ISO"), "new");
  fs::testing::WriteFile(RepoPath(repo_, "notes.txt"), "text");

  const FullReindexResult result = Full();
  ASSERT_FALSE(result.failure.has_value()) << result.failure->cause.message();
  EXPECT_EQ(result.indexed, 2);
  const std::vector<models::RepoISO> rows = Rows();
  EXPECT_THAT(Paths(rows), ElementsAre("stay.iso", "sub/new.ISO"));
  for (const models::RepoISO& row : rows) {
    SCOPED_TRACE(row.Path);
    EXPECT_FALSE(row.IsMissing);
    EXPECT_FALSE(row.IsOS) << "a full run makes new records";
  }
}

// The incremental run keeps every record with its id and flags, marks the
// gone one missing, clears the flag of one whose file came back, and adds the
// new files.
TEST_F(ReindexTest, IncrementalRunKeepsRecordsAndAddsNewFiles) {
  const models::RepoISO stay = AddKeptRecord("stay.iso", true, false);
  const models::RepoISO gone = AddKeptRecord("gone.iso", false, false);
  const models::RepoISO back = AddKeptRecord("back/again.iso", true, true);
  fs::testing::WriteFile(RepoPath(repo_, "a/new.iso"), "new");

  const IncrementalReindexResult result = Incremental();
  ASSERT_FALSE(result.failure.has_value()) << result.failure->cause.message();
  EXPECT_EQ(result.counts.scanned, 3);
  EXPECT_EQ(result.counts.existing, 3);
  EXPECT_EQ(result.counts.missing_marked, 1);
  EXPECT_EQ(result.counts.missing_recovered, 1);
  EXPECT_EQ(result.counts.missing_total, 1);
  EXPECT_EQ(result.counts.inserted, 1);
  EXPECT_EQ(result.counts.missing_meta, 0);

  const std::vector<models::RepoISO> rows = Rows();
  EXPECT_THAT(Paths(rows), ElementsAre("a/new.iso", "back/again.iso", "gone.iso", "stay.iso"));
  struct Case {
    const models::RepoISO* before;
    bool missing;
  } cases[] = {{&stay, false}, {&gone, true}, {&back, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before->Path);
    const auto now = db_.db->FindByKey<models::RepoISO>(c.before->ID);
    ASSERT_THAT(now, IsOk());
    EXPECT_EQ(now->Path, c.before->Path);
    EXPECT_EQ(now->IsMissing, c.missing);
    EXPECT_TRUE(now->IsOS);
    EXPECT_TRUE(now->IsMounted);
    EXPECT_EQ(now->MD5, c.before->MD5);
    EXPECT_EQ(now->SizeBytes, c.before->SizeBytes);
    EXPECT_EQ(now->Tags, c.before->Tags);
  }
  EXPECT_EQ(rows.front().FileName, "new.iso");
  EXPECT_FALSE(rows.front().IsMissing);
}

// A second run over an unchanged tree changes nothing.
TEST_F(ReindexTest, IncrementalRunOverAnUnchangedTreeAddsNothing) {
  fs::testing::WriteFile(RepoPath(repo_, "one.iso"), "1");
  fs::testing::WriteFile(RepoPath(repo_, "two/two.iso"), "2");
  ASSERT_FALSE(Incremental().failure.has_value());
  const std::vector<models::RepoISO> first = Rows();
  ASSERT_EQ(first.size(), 2u);

  const IncrementalReindexResult again = Incremental();
  ASSERT_FALSE(again.failure.has_value()) << again.failure->cause.message();
  EXPECT_EQ(again.counts.inserted, 0);
  EXPECT_EQ(again.counts.missing_marked, 0);
  const std::vector<models::RepoISO> second = Rows();
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(second[i].ID, first[i].ID);
    EXPECT_EQ(second[i].MD5, first[i].MD5);
  }
}

// A root that is gone stops either run at the scan with the walk's error;
// the catalogue keeps its rows.
TEST_F(ReindexTest, AMissingRootStopsAtTheScan) {
  AddKeptRecord("stay.iso", true, false);
  std::filesystem::remove_all(RepoPath(repo_, ""));

  const FullReindexResult full = Full();
  ASSERT_TRUE(full.failure.has_value());
  EXPECT_EQ(full.failure->step, ReindexStep::kScan);
  EXPECT_THAT(full.failure->cause, StatusIs(base::ErrorKind::kNotFound));
  EXPECT_EQ(full.indexed, 0);

  const IncrementalReindexResult incremental = Incremental();
  ASSERT_TRUE(incremental.failure.has_value());
  EXPECT_EQ(incremental.failure->step, ReindexStep::kScan);
  EXPECT_THAT(incremental.failure->cause, StatusIs(base::ErrorKind::kNotFound));
  EXPECT_EQ(incremental.counts.inserted, 0);

  EXPECT_THAT(Paths(Rows()), ElementsAre("stay.iso"));
}

// The runs by registry row (reindex_repo.h) open the database themselves and
// tell where it lies; a root that is gone stops them at the opening, before
// the catalogue is touched.
TEST_F(ReindexTest, RunsByRegistryRowOpenTheDatabaseFirst) {
  AddKeptRecord("stay.iso", true, false);
  FullReindexResult full;
  base::testing::CaptureFd(
      2, [&] { full = FullReindexRepo(registry(), records::IntentJournal(nullptr), repo_); });
  ASSERT_FALSE(full.failure.has_value()) << full.failure->cause.message();
  EXPECT_EQ(full.root, db_.root);
  EXPECT_EQ(full.db_path, db_.db_path);
  EXPECT_EQ(full.indexed, 1);

  std::filesystem::remove_all(RepoPath(repo_, ""));
  IncrementalReindexResult incremental;
  base::testing::CaptureFd(2, [&] {
    incremental = IncrementalReindexRepo(registry(), records::IntentJournal(nullptr), repo_);
  });
  ASSERT_TRUE(incremental.failure.has_value());
  EXPECT_EQ(incremental.failure->step, ReindexStep::kOpenDB);
  EXPECT_THAT(incremental.failure->cause, Not(IsOk()));
  EXPECT_THAT(Paths(Rows()), ElementsAre("stay.iso"));
}

}  // namespace
}  // namespace normalization
