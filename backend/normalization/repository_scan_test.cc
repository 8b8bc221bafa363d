#include "normalization/repository_scan.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/status_matchers.h"

namespace normalization {
namespace {

using base::testing::IsOk;

namespace stdfs = std::filesystem;

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "repository_scan_test.XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }
  void Touch(const std::string& rel) const {
    stdfs::create_directories(stdfs::path(At(rel)).parent_path());
    std::ofstream(At(rel)) << "x";
  }
  repository::RegisteredPlace Other(uint64_t id, const std::string& root_rel,
                                    const std::string& db_rel) const {
    repository::RegisteredPlace p;
    p.id = id;
    p.root = At(root_rel);
    p.db_path = At(db_rel);
    p.resolved_root = repository::resolvedPathOrEmpty(p.root);
    p.resolved_db_path = repository::resolvedPathOrEmpty(p.db_path);
    return p;
  }
  std::vector<std::string> Scan(const ScanExclusions& skip) const {
    base::StatusOr<std::vector<models::RepoISO>> found = collectRepoISORecords(root_, skip);
    EXPECT_THAT(found, IsOk()) << found.status().message();
    std::vector<std::string> out;
    if (found.ok()) {
      for (const models::RepoISO& r : *found) out.push_back(r.Path);
    }
    return out;
  }

  std::string root_;
};

TEST_F(TreeTest, LeavesOutOtherRepositoriesAndTheOwnDatabase) {
  Touch("lib/a.iso");
  Touch("ra/manual_added/only.iso");  // another repository's only copy
  Touch("ra/repo.db");
  Touch("rab/b.iso");  // a neighbour whose name starts alike
  Touch("dbs/rc.iso.db");
  Touch("dbs/c.iso");  // beside another repository's database
  Touch("own.iso");    // this repository's database, named like an image
  Touch("twin.iso");   // a second registration's database in this root
  const std::vector<repository::RegisteredPlace> others = {Other(2, "ra", "ra/repo.db"),
                                                           Other(3, "elsewhere", "dbs/rc.iso.db"),
                                                           Other(4, "", "twin.iso")};

  const ScanExclusions skip = exclusionsBelow(root_, At("own.iso"), others);
  EXPECT_EQ(Scan(skip), (std::vector<std::string>{"lib/a.iso", "rab/b.iso"}));
  // Without the exclusions every file is taken: the cases above are real.
  EXPECT_EQ(Scan({}).size(), 6u);
}

TEST_F(TreeTest, AnotherRootReachedThroughTheScannedRootsLink) {
  Touch("real/ra/x.iso");
  Touch("real/y.iso");
  ASSERT_EQ(symlink(At("real").c_str(), At("alias").c_str()), 0);
  // The scanned root is the link; the other repository is named by the real path.
  const std::vector<repository::RegisteredPlace> others = {Other(2, "real/ra", "real/ra/repo.db")};
  const ScanExclusions skip = exclusionsBelow(At("alias"), At("alias/repo.db"), others);
  base::StatusOr<std::vector<models::RepoISO>> found = collectRepoISORecords(At("alias"), skip);
  ASSERT_THAT(found, IsOk());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Path, "y.iso");
}

// What the reconciliation drops from a scan taken before another
// repository was registered inside the root.
TEST(IsExcludedTest, TheFileOrAFolderOnItsWay) {
  ScanExclusions skip;
  skip.folders = {"ra", "x/deep"};
  skip.files = {"repo.db.iso"};
  const struct {
    const char* rel;
    bool excluded;
  } cases[] = {
      {"ra/a.iso", true},     {"ra/sub/b.iso", true}, {"rab/c.iso", false},
      {"x/deep/d.iso", true}, {"x/d.iso", false},     {"x/deeper/e.iso", false},
      {"repo.db.iso", true},  {"ra.iso", false},      {"lib/ra/f.iso", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExcluded(skip, c.rel), c.excluded) << c.rel;
}

}  // namespace
}  // namespace normalization
