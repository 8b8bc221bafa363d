/*
 * Exercises the fs/safe_file.h checks on a fixture root that holds a regular file, a directory, a
 * FIFO, and symbolic links that stay inside, point outside, dangle, or lead to an outside folder.
 * Each table maps a path relative to the root to the expected outcome. ExpectOutcome turns that
 * outcome into the matching status predicate.
 */
#include "fs/safe_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/testing/status_matchers.h"
#include "fs/testing/temp_tree.h"

namespace fs {
namespace {

using base::testing::IsOk;
using fs::testing::TempTree;
using fs::testing::WriteFile;

class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tree_ / "root";
    WriteFile(root_ + "/good.iso", "12345");
    WriteFile(tree_ / "outside.iso", "host");
    fs::testing::MakeDirs(root_ + "/dir.iso");
    fs::testing::MakeDirs(tree_ / "outside-dir");
    ASSERT_EQ(mkfifo((root_ + "/x.iso").c_str(), 0644), 0);
    // escape.iso and out use absolute targets outside the root; inner.iso and dangling.iso use
    // relative targets that resolve inside it.
    ASSERT_EQ(symlink((tree_ / "outside.iso").c_str(), (root_ + "/escape.iso").c_str()), 0);
    ASSERT_EQ(symlink("good.iso", (root_ + "/inner.iso").c_str()), 0);
    ASSERT_EQ(symlink("missing.iso", (root_ + "/dangling.iso").c_str()), 0);
    ASSERT_EQ(symlink((tree_ / "outside-dir").c_str(), (root_ + "/out").c_str()), 0);
  }

  TempTree tree_;
  std::string root_;
};

enum class Want { kOk, kNotFound, kOutOfRoot, kNotRegular, kNotDirectory };

void ExpectOutcome(const base::Status& status, Want want, const std::string& what) {
  switch (want) {
    case Want::kOk:
      EXPECT_THAT(status, IsOk()) << what << ": " << status.message();
      break;
    case Want::kNotFound:
      EXPECT_TRUE(status.IsNotFound()) << what << ": " << status.message();
      break;
    case Want::kOutOfRoot:
      EXPECT_TRUE(isOutOfRoot(status)) << what << ": " << status.message();
      // Out-of-root refusals are also held to their exact message.
      EXPECT_EQ(status.message(), "path out of root");
      break;
    case Want::kNotRegular:
      EXPECT_TRUE(isNotRegularFile(status)) << what << ": " << status.message();
      break;
    case Want::kNotDirectory:
      EXPECT_TRUE(isNotDirectory(status)) << what << ": " << status.message();
      break;
  }
}

TEST_F(SafeFileTest, RegularFileTable) {
  const std::pair<std::string, Want> cases[] = {
      {"good.iso", Want::kOk},           {"inner.iso", Want::kOk},  // a link that stays inside
      {"escape.iso", Want::kOutOfRoot},  {"out/anything.iso", Want::kNotFound},
      {"x.iso", Want::kNotRegular},  // a FIFO never opens for reading
      {"dir.iso", Want::kNotRegular},    {"missing.iso", Want::kNotFound},
      {"dangling.iso", Want::kNotFound}, {"../outside.iso", Want::kOutOfRoot},  // lexically out
  };
  for (const auto& [rel, want] : cases) {
    auto got = checkRegularFileWithinRoot(root_, root_ + "/" + rel);
    ExpectOutcome(got.status(), want, rel);
  }
  auto good = checkRegularFileWithinRoot(root_, root_ + "/inner.iso");
  ASSERT_THAT(good, IsOk());
  // resolved follows inner.iso to good.iso, and size is the five bytes of "12345".
  EXPECT_EQ(good->resolved, root_ + "/good.iso");
  EXPECT_EQ(good->size, 5);
  EXPECT_TRUE(S_ISREG(good->mode));
}

TEST_F(SafeFileTest, RootReachedThroughALink) {
  // A storage root that is itself a link: paths through either spelling pass.
  ASSERT_EQ(symlink(root_.c_str(), (tree_ / "alias").c_str()), 0);
  EXPECT_THAT(checkRegularFileWithinRoot(tree_ / "alias", tree_ / "alias/good.iso"), IsOk());
  EXPECT_THAT(checkRegularFileWithinRoot(root_, root_ + "/good.iso"), IsOk());
  // A path spelled through the alias lies lexically outside the real root.
  ExpectOutcome(checkRegularFileWithinRoot(root_, tree_ / "alias/good.iso").status(),
                Want::kOutOfRoot, "alias");
}

TEST_F(SafeFileTest, DirectoryTable) {
  const std::pair<std::string, Want> cases[] = {
      {"dir.iso", Want::kOk},    {"", Want::kOk},           {"good.iso", Want::kNotDirectory},
      {"out", Want::kOutOfRoot}, {"nope", Want::kNotFound},
  };
  for (const auto& [rel, want] : cases) {
    auto got = checkDirectoryWithinRoot(root_, rel.empty() ? root_ : root_ + "/" + rel);
    ExpectOutcome(got.status(), want, rel);
  }
}

TEST_F(SafeFileTest, TargetTable) {
  // For out/deeper/new.iso the walk up stops at the existing link out, which resolves outside the
  // root.
  const std::pair<std::string, Want> cases[] = {
      {"new.iso", Want::kOk},
      {"a/b/c/new.iso", Want::kOk},
      {"dir.iso/new.iso", Want::kOk},
      {"out/new.iso", Want::kOutOfRoot},  // the folder is a link out of the root
      {"out/deeper/new.iso", Want::kOutOfRoot},
      {"../new.iso", Want::kOutOfRoot},
      {"good.iso", Want::kOk},  // existing inside: a later no-replace move refuses it
  };
  for (const auto& [rel, want] : cases) {
    auto got = checkTargetWithinRoot(root_, root_ + "/" + rel);
    ExpectOutcome(got.status(), want, rel);
  }
  // Nothing below the root exists, so the result is the resolved root joined with "a/b/new.iso",
  // which equals the input here.
  EXPECT_EQ(*checkTargetWithinRoot(root_, root_ + "/a/b/new.iso"), root_ + "/a/b/new.iso");
}

}  // namespace
}  // namespace fs
