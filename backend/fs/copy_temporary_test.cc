/*
 * Tests for the temporaries' names, the sweep of stale temporaries and FileSetAside, run in a
 * fresh TempTree for each test. The sweep tests build trees that mix stale temporaries,
 * look-alikes, links, and files that are registered or flock-held, then check exactly which paths
 * come back and which files stay. One test runs real copies while a thread sweeps in a loop, to
 * show that a copy's temporary is never taken. The last test traces FileSetAside through set
 * aside, put back, name conflict and a left-over temporary.
 */
#include "fs/copy_temporary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/testing/status_matchers.h"
#include "base/unique_fd.h"
#include "fs/beneath_root.h"
#include "fs/repoiso_file_ops.h"
#include "fs/testing/temp_tree.h"

namespace fs {
namespace {

using base::testing::IsOk;
using fs::testing::Exists;
using fs::testing::MakeDirs;
using fs::testing::TempTree;
using fs::testing::WriteFile;
using ::testing::Not;

// Exactly sixteen lower-case hex digits, the suffix length the temporaries' form requires, so
// names built with it pass isCopyTemporaryName.
constexpr char kHex[] = "0123456789abcdef";

TEST(CopyTemporaryName, Form) {
  const std::string made = base::Base(newCopyTemporaryPath("/r/dir", "a.iso"));
  EXPECT_TRUE(isCopyTemporaryName(made)) << made;
  EXPECT_EQ(made.rfind(".a.iso.partial-", 0), 0u) << made;
  // Two calls for the same name differ, so each copy gets a temporary of its own.
  EXPECT_NE(made, base::Base(newCopyTemporaryPath("/r/dir", "a.iso")));

  // The table pins the form's edges: a leading dot, ".partial-" after the name's dot, and exactly
  // sixteen lower-case hex digits, no more and no fewer.
  const std::pair<std::string, bool> cases[] = {
      {std::string(".a.iso.partial-") + kHex, true},
      {std::string("..partial-") + kHex, true},
      {std::string("a.iso.partial-") + kHex, false},                 // not hidden
      {std::string(".a.iso.partial-") + "0123456789abcde", false},   // too short
      {std::string(".a.iso.partial-") + kHex + "0", false},          // too long
      {std::string(".a.iso.partial-") + "0123456789ABCDEF", false},  // not lower hex
      {std::string(".partial-") + kHex, false},                      // no name
      {".a.iso", false},
      {"a.iso", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(isCopyTemporaryName(name), want) << name;
}

class SweepTest : public ::testing::Test {
 protected:
  // Writes a file in the temporaries' form for `name` in `dir`, always with the suffix kHex, and
  // gives its path.
  std::string Temp(const std::string& dir, const std::string& name) {
    const std::string path = base::Join({dir, "." + name + ".partial-" + kHex});
    WriteFile(path, "part of an image");
    return path;
  }

  TempTree tree_;
};

TEST_F(SweepTest, RemovesOnlyTemporariesThatNoCopyWrites) {
  const std::string root = tree_ / "root";
  MakeDirs(root + "/a/b");
  MakeDirs(tree_ / "outside");
  const std::string stale_top = Temp(root, "x.iso");
  const std::string stale_deep = Temp(root + "/a/b", "y.iso");
  const std::string registered = Temp(root + "/a", "reg.iso");
  const std::string locked = Temp(root + "/a", "locked.iso");
  const std::string outside = Temp(tree_ / "outside", "out.iso");
  // Look-alikes and things that are not regular files stay.
  WriteFile(root + "/a.iso", "image");
  WriteFile(root + "/.a.iso.partial-xyz", "not ours");
  MakeDirs(base::Join({root, std::string(".d.iso.partial-") + kHex}));
  // A link named like a temporary is not a regular file and is not followed, so neither it nor its
  // target `outside` may be reported.
  ASSERT_EQ(
      symlink(outside.c_str(), base::Join({root, std::string(".l.iso.partial-") + kHex}).c_str()),
      0);
  // A link to a folder outside the root: descending through it would reach and remove `outside`.
  ASSERT_EQ(symlink((tree_ / "outside").c_str(), (root + "/linked").c_str()), 0);

  CopyTemporaryInUse in_use(registered);
  // Another holder of the lock, as a copy in another process would be.
  base::UniqueFd holder(open(locked.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  ASSERT_EQ(flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  auto removed = sweepStaleCopyTemporaries(root);
  ASSERT_THAT(removed, IsOk()) << removed.status().message();
  std::vector<std::string> got = *removed;
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {stale_deep, stale_top};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(Exists(stale_top));
  EXPECT_FALSE(Exists(stale_deep));
  EXPECT_TRUE(Exists(registered));
  EXPECT_TRUE(Exists(locked));
  EXPECT_TRUE(Exists(outside)) << "a link out of the root is not followed";
  EXPECT_TRUE(Exists(root + "/a.iso"));
  EXPECT_TRUE(Exists(root + "/.a.iso.partial-xyz"));
  EXPECT_TRUE(Exists(base::Join({root, std::string(".d.iso.partial-") + kHex})));

  // Once the writer is gone, its temporary goes too.
  ASSERT_EQ(holder.reset(), 0);
  // Closing the only descriptor dropped the lock, so the temporary is now stale.
  removed = sweepStaleCopyTemporaries(root);
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(*removed, std::vector<std::string>{locked});

  // A missing root is an error, not an empty result.
  EXPECT_THAT(sweepStaleCopyTemporaries(tree_ / "no-such-root"), Not(IsOk()));
}

TEST_F(SweepTest, TemporariesOfLongNamesAreSweptAndRegistrationHoldsThroughLinks) {
  const std::string root = tree_ / "root";
  MakeDirs(root + "/d");
  ASSERT_EQ(symlink("d", (root + "/alias").c_str()), 0);
  // The name is NAME_MAX bytes long, so the temporary's name must shorten it to stay within
  // NAME_MAX.
  const std::string long_name = std::string(NAME_MAX - 4, 'n') + ".iso";
  const std::string stale = newCopyTemporaryPath(root + "/d", long_name);
  WriteFile(stale, "part of an image");
  // Registered under the folder's other name, as a copy through a linked
  // folder registers it: still in use.
  const std::string busy_name = newCopyTemporaryName(long_name);
  WriteFile(root + "/d/" + busy_name, "being written");
  // Registration keys on the last element only, so a path through the alias still marks the file
  // in /d as in use.
  CopyTemporaryInUse in_use(root + "/alias/" + busy_name);

  auto removed = sweepStaleCopyTemporaries(root);
  ASSERT_THAT(removed, IsOk()) << removed.status().message();
  EXPECT_EQ(*removed, std::vector<std::string>{stale});
  EXPECT_TRUE(Exists(root + "/d/" + busy_name));
}

TEST_F(SweepTest, SweepsDuringCopiesNeverTakeTheirTemporaries) {
  const std::string root = tree_ / "root";
  MakeDirs(root + "/in");
  // 16 MiB per copy keeps each one running long enough for many sweeps to overlap it.
  const std::string content(16 << 20, 'z');
  WriteFile(tree_ / "source.iso", content);
  std::atomic<bool> done{false};
  std::atomic<int> swept{0};
  std::thread sweeper([&] {
    while (!done) {
      auto removed = sweepStaleCopyTemporaries(root);
      if (removed.ok()) swept += static_cast<int>(removed->size());
    }
  });
  for (int i = 0; i < 4; ++i) {
    // Four copies to the same target take a.iso, then a_1, a_2 and a_3, which the loop below
    // checks.
    auto placed = copyRepoISOFileToAvailableTarget(tree_.path(), tree_ / "source.iso", root,
                                                   root + "/in/a.iso");
    EXPECT_THAT(placed, IsOk()) << placed.status().message();
  }
  done = true;
  sweeper.join();
  // Each copy's temporary is registered and locked while written, so no concurrent sweep may have
  // taken anything.
  EXPECT_EQ(swept, 0);
  for (const std::string name : {"a.iso", "a_1.iso", "a_2.iso", "a_3.iso"}) {
    EXPECT_EQ(fs::testing::ReadFile(root + "/in/" + name), content) << name;
  }
}

// A file set aside leaves its name at once and goes when the object goes;
// one left by a kill is a temporary the sweep takes.
TEST_F(SweepTest, FileSetAsideLeavesItsNameAtOnceAndGoesLater) {
  const std::string root = tree_ / "aside";
  WriteFile(root + "/big.iso", "image");
  // An O_PATH folder descriptor is enough for SetAside, which keeps a duplicate of it.
  const base::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  {
    FileSetAside aside;
    ASSERT_EQ(aside.SetAside(dir.get(), "big.iso"), 0);
    EXPECT_FALSE(Exists(root + "/big.iso"));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      left.push_back(e.path().filename().string());
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(isCopyTemporaryName(left[0])) << left[0];
    // A failed SetAside moves nothing and returns the errno; the object still holds big.iso's
    // temporary, which goes at the end of the scope, so the folder is then empty.
    EXPECT_EQ(aside.SetAside(dir.get(), "gone.iso"), ENOENT);
  }
  EXPECT_TRUE(std::filesystem::is_empty(root));

  // Put back, the file has its name again and nothing is left to remove;
  // a name taken meanwhile keeps it set aside.
  WriteFile(root + "/back.iso", "image");
  {
    FileSetAside aside;
    ASSERT_EQ(aside.SetAside(dir.get(), "back.iso"), 0);
    EXPECT_EQ(aside.PutBack(), 0);
    // After a successful PutBack nothing is held, so a second one finds nothing to rename.
    EXPECT_EQ(aside.PutBack(), ENOENT);
  }
  EXPECT_EQ(fs::testing::ReadFile(root + "/back.iso"), "image");
  {
    FileSetAside aside;
    ASSERT_EQ(aside.SetAside(dir.get(), "back.iso"), 0);
    WriteFile(root + "/back.iso", "newcomer");
    // PutBack does not replace, so the newcomer keeps the name and the set-aside file is removed
    // when `aside` goes.
    EXPECT_EQ(aside.PutBack(), EEXIST);
  }
  EXPECT_EQ(fs::testing::ReadFile(root + "/back.iso"), "newcomer");
  ASSERT_EQ(::unlink((root + "/back.iso").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_empty(root));

  WriteFile(root + "/killed.iso", "image");
  // Kept alive across the sweep, its temporary is neither registered nor locked, so the sweep
  // treats it as left by a killed process.
  FileSetAside killed;
  ASSERT_EQ(killed.SetAside(dir.get(), "killed.iso"), 0);
  base::StatusOr<std::vector<std::string>> swept = sweepStaleCopyTemporaries(root);
  ASSERT_THAT(swept, IsOk());
  EXPECT_EQ(swept->size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(root));
}

}  // namespace
}  // namespace fs
