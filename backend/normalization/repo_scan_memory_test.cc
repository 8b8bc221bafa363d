// How much memory a full re-index holds at once: scan, rebuild and the
// pipeline after it, over a compact list, against the same work over a list
// of whole records. The bytes are counted at operator new, so SQLite's own
// memory (its page cache, through malloc) is left out: what is measured is
// what grows with the records this code holds.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "models/repo_info.h"
#include "normalization/pipeline.h"
#include "normalization/repo_scan.h"
#include "orm/db.h"
#include "repository/testing/temp_platform.h"

using base::testing::IsOk;

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* countedAlloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                       static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void countedFree(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace normalization {
namespace {

namespace fs = std::filesystem;

// The most bytes held at once while `body` runs, above what was held before.
template <typename Body>
int64_t PeakAbove(Body&& body) {
  const int64_t before = g_live.load();
  g_peak.store(before);
  body();
  return g_peak.load() - before;
}

class ReindexMemoryTest : public ::testing::Test {
 protected:
  static constexpr int kDirs = 100;
  static constexpr int kFilesPerDir = 300;
  static constexpr int64_t kFiles = kDirs * kFilesPerDir;

  void SetUp() override {
    base_ = fs::temp_directory_path() / ("reindex_memory_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = (base_ / "repo").string();
    for (int d = 0; d < kDirs; ++d) {
      const fs::path dir = fs::path(root_) / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::ofstream(dir / ("f" + std::to_string(f) + ".iso"), std::ios::binary);
      }
    }
    auto db = orm::DB::Open((base_ / "repo.db").string());
    ASSERT_THAT(db, IsOk()) << db.status().message();
    db_ = *db;
    ASSERT_THAT(db_->AutoMigrate<models::RepoInfo>(), IsOk());
    ASSERT_THAT(db_->AutoMigrate<models::RepoISO>(), IsOk());
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(base_);
  }

  // The registry the pipeline is built over; the repository at root_ is not
  // registered in it.
  repository::testing::TempPlatform platform_;
  fs::path base_;
  std::string root_;
  std::shared_ptr<orm::DB> db_;
};

TEST_F(ReindexMemoryTest, CompactReindexHoldsFarLessThanTheRecords) {
  // A little for the walk and the statements, then a few tens of bytes per
  // file: its path, its offset and the slack of a growing buffer.
  constexpr int64_t kBudget = (int64_t{1} << 20) + 64 * kFiles;

  int64_t compact = 0;
  int64_t whole = 0;
  base::testing::CaptureFd(2, [&] {
    compact = PeakAbove([&] {
      base::StatusOr<ScannedISOList> list = collectRepoISOList(root_);
      ASSERT_THAT(list, IsOk());
      ASSERT_EQ(static_cast<int64_t>(list->Size()), kFiles);
      ASSERT_THAT(rebuildRepoISOIndex(db_, *list), IsOk());
      const PipelineSummary s =
          newMetadataPipeline(platform_.registry_ptr()).Run(7, *db_, root_, *list);
      EXPECT_EQ(s.record_failed, 0);
    });
    whole = PeakAbove([&] {
      base::StatusOr<std::vector<models::RepoISO>> records = collectRepoISORecords(root_);
      ASSERT_THAT(records, IsOk());
      ASSERT_THAT(rebuildRepoISOIndex(db_, *records), IsOk());
      const PipelineSummary s =
          newMetadataPipeline(platform_.registry_ptr()).Run(7, *db_, root_, *records);
      EXPECT_EQ(s.record_failed, 0);
    });
  });
  EXPECT_LT(compact, kBudget) << "compact " << compact << " bytes, whole records " << whole;
  // The budget would catch a re-index that held every record at once.
  EXPECT_GT(whole, kBudget) << "compact " << compact << " bytes, whole records " << whole;
  std::cout << "peak above rest over " << kFiles << " files: compact " << compact
            << " bytes, whole records " << whole << " bytes\n";

  auto rows = db_->Count<models::RepoISO>("md5 <> '' AND size_bytes = 0");
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(*rows, kFiles);
}

}  // namespace
}  // namespace normalization
