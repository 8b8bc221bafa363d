// Moves between two file systems: the test mounts a small tmpfs of its own,
// in a private mount namespace, so renames into it fail with EXDEV and the
// copy fallback runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/testing/status_matchers.h"
#include "fs/beneath_root.h"
#include "fs/mount_identity.h"
#include "fs/repoiso_file_ops.h"
#include "fs/testing/temp_tree.h"

namespace fs {
namespace {

using base::testing::IsOk;
using fs::testing::Exists;
using fs::testing::ListDir;
using fs::testing::PermBits;
using fs::testing::ReadFile;
using fs::testing::TempTree;
using fs::testing::WriteFile;
using ::testing::Not;

class CrossDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tree_.path().empty());
    mnt_ = tree_ / "mnt";
    fs::testing::MakeDirs(mnt_);
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // A namespace of our own keeps the mount away from the rest of the host;
    // where that is not allowed, mounting in place still works for root.
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    ASSERT_EQ(mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0)
        << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(mnt_.c_str(), MNT_DETACH);
  }

  TempTree tree_;
  std::string mnt_;
  bool mounted_ = false;
};

// Two bind mounts of one file system report one device, yet a rename
// between them fails with EXDEV: the mount tells them apart, and the plain
// rename says so instead of copying.
TEST_F(CrossDeviceTest, BindMountsOfOneFileSystemAreTwoMounts) {
  const std::string bound = tree_ / "bound";
  fs::testing::MakeDirs(tree_ / "elsewhere");
  fs::testing::MakeDirs(bound);
  fs::testing::MakeDirs(tree_ / "plain");
  ASSERT_EQ(mount((tree_ / "elsewhere").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  WriteFile(tree_ / "a.iso", "a");
  struct stat outer, inner;
  ASSERT_EQ(stat(tree_.path().c_str(), &outer), 0);
  ASSERT_EQ(stat(bound.c_str(), &inner), 0);
  EXPECT_EQ(outer.st_dev, inner.st_dev);

  auto folder = [](const std::string& path) {
    return base::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  };
  const base::UniqueFd top = folder(tree_.path()), plain = folder(tree_ / "plain"),
                       across = folder(bound), on_tmpfs = folder(mnt_);
  struct Case {
    const char* label;
    int other;
    bool one;
  } cases[] = {{"a folder beside", plain.get(), true},
               {"a bind mount", across.get(), false},
               {"another file system", on_tmpfs.get(), false}};
  for (const Case& c : cases) {
    base::StatusOr<bool> one = onOneMount(top.get(), c.other);
    ASSERT_THAT(one, IsOk()) << c.label;
    EXPECT_EQ(*one, c.one) << c.label;
  }
  base::StatusOr<OpenedParent> at = openParentWithinRoot(tree_.path(), tree_ / "a.iso");
  ASSERT_THAT(at, IsOk());
  EXPECT_TRUE(renamesInto(*at, tree_ / "plain/a.iso"));
  EXPECT_FALSE(renamesInto(*at, bound + "/a.iso"));

  base::Status renamed =
      renameRepoISOFile(tree_.path(), tree_ / "a.iso", tree_.path(), bound + "/a.iso");
  EXPECT_TRUE(isCrossMount(renamed)) << renamed.message();
  EXPECT_EQ(ReadFile(tree_ / "a.iso"), "a");
  EXPECT_TRUE(ListDir(bound).empty());
  umount2(bound.c_str(), MNT_DETACH);
}

TEST_F(CrossDeviceTest, MoveCopiesBitsAndContentThenRemovesSource) {
  const mode_t old_mask = umask(077);
  WriteFile(tree_ / "src.iso", std::string(20000, 'q'), 0654);
  base::Status moved =
      moveRepoISOFileWithFallback(tree_.path(), tree_ / "src.iso", mnt_, mnt_ + "/dst.iso");
  umask(old_mask);
  ASSERT_THAT(moved, IsOk()) << moved.message();
  EXPECT_EQ(ReadFile(mnt_ + "/dst.iso"), std::string(20000, 'q'));
  EXPECT_EQ(PermBits(mnt_ + "/dst.iso"), 0654u);
  EXPECT_FALSE(Exists(tree_ / "src.iso"));
  EXPECT_EQ(ListDir(mnt_), std::vector<std::string>{"dst.iso"});  // no temporary left
}

TEST_F(CrossDeviceTest, MoveNeverReplacesAnExistingTarget) {
  WriteFile(tree_ / "src.iso", "new");
  WriteFile(mnt_ + "/dst.iso", "precious");
  base::Status moved =
      moveRepoISOFileWithFallback(tree_.path(), tree_ / "src.iso", mnt_, mnt_ + "/dst.iso");
  EXPECT_TRUE(moved.Is(base::ErrorKind::kConflict)) << moved.message();
  EXPECT_EQ(ReadFile(mnt_ + "/dst.iso"), "precious");
  EXPECT_EQ(ReadFile(tree_ / "src.iso"), "new");
  EXPECT_EQ(ListDir(mnt_), std::vector<std::string>{"dst.iso"});
}

TEST_F(CrossDeviceTest, FailedCopyLeavesSourceAndNoPartialFile) {
  WriteFile(tree_ / "big.iso", std::string(256 * 1024, 'b'));  // more than the tmpfs holds
  base::Status moved =
      moveRepoISOFileWithFallback(tree_.path(), tree_ / "big.iso", mnt_, mnt_ + "/big.iso");
  ASSERT_THAT(moved, Not(IsOk()));
  EXPECT_NE(moved.message().find("no space left on device"), std::string::npos) << moved.message();
  EXPECT_EQ(ReadFile(tree_ / "big.iso").size(), 256u * 1024);
  EXPECT_TRUE(ListDir(mnt_).empty());

  // The full file system is usable again: nothing of the failed copy stayed.
  WriteFile(tree_ / "small.iso", "ok");
  EXPECT_THAT(
      moveRepoISOFileWithFallback(tree_.path(), tree_ / "small.iso", mnt_, mnt_ + "/small.iso"),
      IsOk());
}

TEST_F(CrossDeviceTest, RelocateAcrossTakesTheNextFreeName) {
  // The repository root spans both file systems: its "OS" folder is the tmpfs.
  const std::string root = tree_.path();
  WriteFile(root + "/in/a.iso", "mine", 0600);
  WriteFile(mnt_ + "/OS/a.iso", "theirs");
  RelocatedFile got = relocateRepoISOFile(root + "/in/a.iso", mnt_ + "/OS/a.iso", root);
  ASSERT_TRUE(got.ok()) << got.status.message();
  EXPECT_TRUE(got.moved);
  EXPECT_EQ(got.rel_path, "mnt/OS/a_1.iso");
  EXPECT_EQ(ReadFile(mnt_ + "/OS/a_1.iso"), "mine");
  EXPECT_EQ(PermBits(mnt_ + "/OS/a_1.iso"), 0600u);
  EXPECT_EQ(ReadFile(mnt_ + "/OS/a.iso"), "theirs");
  EXPECT_FALSE(Exists(root + "/in/a.iso"));
  EXPECT_EQ(ListDir(mnt_ + "/OS"), (std::vector<std::string>{"a.iso", "a_1.iso"}));
}

}  // namespace
}  // namespace fs
