/*
 * Tests the repository-image file operations against real temporary trees: lexical path
 * comparison, picking a free target name by adding _N before the last extension, moving and
 * copying that never replace an existing entry, staged copies, and relocation within a storage
 * root. Each test builds its files in a TempTree and then checks both the returned status and what
 * is left on disk, so a refusal must leave source and target as they were. The relocation tests
 * rely on the refusal details of fs/safe_file.h (isOutOfRoot, isNotRegularFile). The last test has
 * many threads race for one wished name.
 */
#include "fs/repoiso_file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/testing/status_matchers.h"
#include "fs/safe_file.h"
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

// Equality is lexical after cleaning: ".." and doubled or trailing slashes fold away, but letter
// case still counts and a relative path never equals an absolute one.
TEST(SameRepoISOPath, Table) {
  EXPECT_TRUE(sameRepoISOPath("/r/x/../a.iso", "/r/a.iso"));
  EXPECT_TRUE(sameRepoISOPath("/r//a.iso/", "/r/a.iso"));
  EXPECT_FALSE(sameRepoISOPath("/r/A.iso", "/r/a.iso"));
  EXPECT_FALSE(sameRepoISOPath("r/a.iso", "/r/a.iso"));
}

TEST(FindRepoISOAvailableTargetPath, FirstCandidateByName) {
  TempTree t;
  struct Case {
    std::string name, first;
  };
  // The suffix goes before the last dot only: "a.tar.iso" gives "a.tar_1.iso", a name without a
  // dot gets "_1" at its end, and ".iso" and "a." keep the dot around an empty part.
  const Case cases[] = {
      {"a.iso", "a_1.iso"}, {"a.ISO", "a_1.ISO"},         {".iso", "_1.iso"},
      {"noext", "noext_1"}, {"a.tar.iso", "a.tar_1.iso"}, {"a.", "a_1."},
  };
  for (const Case& c : cases) {
    // A free wished name comes back unchanged; once it is written, the first candidate is the one
    // with suffix _1.
    const std::string wished = t / ("d/" + c.name);
    EXPECT_EQ(*findRepoISOAvailableTargetPath(wished), wished) << "free: " << c.name;
    WriteFile(wished, "x");
    auto got = findRepoISOAvailableTargetPath(wished);
    ASSERT_THAT(got, IsOk()) << got.status().message();
    EXPECT_EQ(*got, t / ("d/" + c.first)) << c.name;
  }
}

// Occupied means any directory entry at all, seen without following links: a file, a directory and
// a dangling symbolic link each push the search on to the next number.
TEST(FindRepoISOAvailableTargetPath, SkipsEveryOccupiedKind) {
  TempTree t;
  const std::string wished = t / "OS/a.iso";
  fs::testing::MakeDirs(t / "OS");
  EXPECT_EQ(*findRepoISOAvailableTargetPath(wished), wished);
  WriteFile(wished, "x");
  EXPECT_EQ(*findRepoISOAvailableTargetPath(wished), t / "OS/a_1.iso");
  fs::testing::MakeDirs(t / "OS/a_1.iso");  // a directory is occupied
  EXPECT_EQ(*findRepoISOAvailableTargetPath(wished), t / "OS/a_2.iso");
  ASSERT_EQ(symlink("/nonexistent/target", (t / "OS/a_2.iso").c_str()), 0);  // dangling link
  EXPECT_EQ(*findRepoISOAvailableTargetPath(wished), t / "OS/a_3.iso");
}

TEST(FindRepoISOAvailableTargetPath, AllNumbersTaken) {
  TempTree t;
  const std::string wished = t / "OS/a.iso";
  WriteFile(wished, "");
  // Filling a_1 to a_9998 leaves a_9999 as the last free candidate; once it is taken too, the
  // search stops with a quoted message instead of going past 9999.
  for (int n = 1; n <= 9998; ++n) WriteFile(t / ("OS/a_" + std::to_string(n) + ".iso"), "");
  EXPECT_EQ(*findRepoISOAvailableTargetPath(wished), t / "OS/a_9999.iso");
  WriteFile(t / "OS/a_9999.iso", "");
  auto got = findRepoISOAvailableTargetPath(wished);
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_EQ(got.status().message(), "unable to allocate unique target for " + base::Quote(wished));
}

// A move onto an existing file fails as kConflict with a rename-style message and keeps both files
// intact; a directory target is refused too, and a successful move keeps the content and the 0640
// bits.
TEST(MoveRepoISOFileWithFallback, RenamesAndNeverReplaces) {
  TempTree t;
  WriteFile(t / "src.iso", "source", 0640);
  WriteFile(t / "taken.iso", "precious");
  base::Status refused =
      moveRepoISOFileWithFallback(t.path(), t / "src.iso", t.path(), t / "taken.iso");
  EXPECT_TRUE(refused.Is(base::ErrorKind::kConflict)) << refused.message();
  EXPECT_EQ(refused.message(),
            "rename " + (t / "src.iso") + " " + (t / "taken.iso") + ": file exists");
  EXPECT_EQ(ReadFile(t / "taken.iso"), "precious");
  EXPECT_EQ(ReadFile(t / "src.iso"), "source");

  fs::testing::MakeDirs(t / "dir.iso");
  EXPECT_THAT(moveRepoISOFileWithFallback(t.path(), t / "src.iso", t.path(), t / "dir.iso"),
              Not(IsOk()));
  EXPECT_TRUE(Exists(t / "src.iso"));

  ASSERT_THAT(moveRepoISOFileWithFallback(t.path(), t / "src.iso", t.path(), t / "new.iso"),
              IsOk());
  EXPECT_FALSE(Exists(t / "src.iso"));
  EXPECT_EQ(ReadFile(t / "new.iso"), "source");
  EXPECT_EQ(PermBits(t / "new.iso"), 0640u);

  // A missing source surfaces as kNotFound rather than as a conflict.
  base::Status missing =
      moveRepoISOFileWithFallback(t.path(), t / "gone.iso", t.path(), t / "x.iso");
  EXPECT_TRUE(missing.IsNotFound()) << missing.message();
}

TEST(CopyRepoISOFileWithMode, ExclusiveWithExactBits) {
  TempTree t;
  const mode_t old_mask = umask(077);  // the copy's bits must not depend on it
  // 3 << 20 is 3,145,728 bytes, so the comparison covers a multi-megabyte body.
  WriteFile(t / "src.iso", std::string(3 << 20, 'z'), 0664);
  ASSERT_THAT(copyRepoISOFileWithMode(t / "src.iso", t / "copy.iso"), IsOk());
  EXPECT_EQ(ReadFile(t / "copy.iso"), ReadFile(t / "src.iso"));
  // Under umask 077 a plain create would give 0600, so 0664 here shows the copy's bits follow the
  // source and not the umask.
  EXPECT_EQ(PermBits(t / "copy.iso"), 0664u);
  EXPECT_TRUE(Exists(t / "src.iso"));

  WriteFile(t / "taken.iso", "precious");
  // The copy is exclusive: an existing target is a kConflict, and its content survives.
  base::Status refused = copyRepoISOFileWithMode(t / "src.iso", t / "taken.iso");
  EXPECT_TRUE(refused.Is(base::ErrorKind::kConflict)) << refused.message();
  EXPECT_EQ(ReadFile(t / "taken.iso"), "precious");

  ASSERT_EQ(mkfifo((t / "fifo.iso").c_str(), 0644), 0);
  // A FIFO source is refused as not a regular file before any target exists, so no empty f.iso is
  // left behind.
  base::Status fifo = copyRepoISOFileWithMode(t / "fifo.iso", t / "f.iso");
  EXPECT_TRUE(isNotRegularFile(fifo)) << fifo.message();
  EXPECT_FALSE(Exists(t / "f.iso"));
  umask(old_mask);
}

// A staged copy whose placing fails keeps its temporary until it goes, so
// that its holder decides when the blocks are freed (once no lock is held).
TEST(StagedCopy, AFailedPlacingKeepsTheTemporaryUntilItGoes) {
  TempTree t;
  WriteFile(t / "src.iso", "data");
  WriteFile(t / "dst/a.iso", "taken");
  {
    base::StatusOr<StagedCopy> staged =
        StagedCopy::Make(t.path(), t / "src.iso", t.path(), t / "dst/a.iso");
    ASSERT_THAT(staged, IsOk()) << staged.status().message();
    // With next_free false only the wished name is tried, so a taken name fails instead of moving
    // on to a_1.iso.
    base::StatusOr<std::string> placed = staged->Place(/*next_free=*/false);
    EXPECT_TRUE(placed.status().Is(base::ErrorKind::kConflict)) << placed.status().message();
    // Two entries: the taken a.iso and the staged temporary, which outlives the failed Place.
    EXPECT_EQ(ListDir(t / "dst").size(), 2u) << "the temporary went with the failure";
    EXPECT_EQ(ReadFile(t / "dst/a.iso"), "taken");
  }
  // Leaving the scope destroys the StagedCopy, and with it the temporary; the source of a copy is
  // never removed.
  EXPECT_EQ(ListDir(t / "dst"), std::vector<std::string>{"a.iso"});
  EXPECT_EQ(ReadFile(t / "src.iso"), "data");
}

TEST(CopyRepoISOFileToAvailableTarget, TakesTheNextFreeNameAndKeepsTheSource) {
  TempTree t;
  WriteFile(t / "src.iso", "data", 0600);
  WriteFile(t / "dst/a.iso", "other");
  // Unlike the move, this copy goes on to the next free name when the wished one is taken, and
  // returns the path it used.
  auto placed =
      copyRepoISOFileToAvailableTarget(t.path(), t / "src.iso", t.path(), t / "dst/a.iso");
  ASSERT_THAT(placed, IsOk()) << placed.status().message();
  EXPECT_EQ(*placed, t / "dst/a_1.iso");
  EXPECT_EQ(ReadFile(*placed), "data");
  EXPECT_EQ(ReadFile(t / "dst/a.iso"), "other");
  // Only the two images remain, so no temporary is left in the target folder.
  EXPECT_EQ(ListDir(t / "dst"), (std::vector<std::string>{"a.iso", "a_1.iso"}));
  EXPECT_TRUE(Exists(t / "src.iso"));
}

TEST(RelocateRepoISOFile, SamePathTouchesNothing) {
  TempTree t;
  const std::string root = t / "r";
  // The source cleans to the target, so nothing moves and moved stays false, yet both the relative
  // and the absolute path are still filled in.
  RelocatedFile got = relocateRepoISOFile(root + "/x/../a.iso", root + "/a.iso", root);
  ASSERT_TRUE(got.ok()) << got.status.message();
  EXPECT_FALSE(got.moved);
  EXPECT_EQ(got.rel_path, "a.iso");
  EXPECT_EQ(got.abs_path, root + "/a.iso");
  EXPECT_FALSE(Exists(root));  // not even the root was created
}

TEST(RelocateRepoISOFile, MovesToAFreeNameCreatingFolders) {
  TempTree t;
  // Umask 022 makes newly created folders 0755, as checked below.
  const mode_t old_mask = umask(022);
  const std::string root = t / "r";
  WriteFile(root + "/in/a.iso", "mine", 0644);
  WriteFile(root + "/OS/linux/a.iso", "theirs");
  // The target is held by another file, so the source lands at a_1.iso and the other file keeps
  // its content.
  RelocatedFile got = relocateRepoISOFile(root + "/in/a.iso", root + "/OS/linux/a.iso", root);
  ASSERT_TRUE(got.ok()) << got.status.message();
  EXPECT_TRUE(got.moved);
  EXPECT_EQ(got.abs_path, root + "/OS/linux/a_1.iso");
  EXPECT_EQ(got.rel_path, "OS/linux/a_1.iso");
  EXPECT_EQ(ReadFile(root + "/OS/linux/a_1.iso"), "mine");
  EXPECT_EQ(ReadFile(root + "/OS/linux/a.iso"), "theirs");
  EXPECT_FALSE(Exists(root + "/in/a.iso"));

  WriteFile(root + "/b.iso", "b");
  // The missing folders on the way, Entertainment and Entertainment/new, are created.
  got = relocateRepoISOFile(root + "/b.iso", root + "/Entertainment/new/b.iso", root);
  ASSERT_TRUE(got.ok()) << got.status.message();
  EXPECT_EQ(got.rel_path, "Entertainment/new/b.iso");
  EXPECT_EQ(PermBits(root + "/Entertainment/new"), 0755u);
  umask(old_mask);
}

TEST(RelocateRepoISOFile, RefusesLinksAndSpecialFiles) {
  TempTree t;
  const std::string root = t / "r";
  WriteFile(t / "outside.iso", "host file");
  fs::testing::MakeDirs(root);
  ASSERT_EQ(symlink((t / "outside.iso").c_str(), (root + "/link.iso").c_str()), 0);
  // A link leading out of the root is refused as out of root before any target folder is made.
  RelocatedFile got = relocateRepoISOFile(root + "/link.iso", root + "/OS/link.iso", root);
  EXPECT_TRUE(isOutOfRoot(got.status)) << got.status.message();
  EXPECT_FALSE(got.moved);
  EXPECT_FALSE(Exists(root + "/OS"));

  ASSERT_EQ(mkfifo((root + "/x.iso").c_str(), 0644), 0);
  got = relocateRepoISOFile(root + "/x.iso", root + "/OS/x.iso", root);
  EXPECT_TRUE(isNotRegularFile(got.status)) << got.status.message();

  // A target folder that is a link out of the root.
  WriteFile(root + "/a.iso", "a");
  fs::testing::MakeDirs(t / "elsewhere");
  ASSERT_EQ(symlink((t / "elsewhere").c_str(), (root + "/OS").c_str()), 0);
  // The target's parent resolves through the OS link to a folder outside the root: refused as out
  // of root, with the source kept and nothing created there.
  got = relocateRepoISOFile(root + "/a.iso", root + "/OS/sub/a.iso", root);
  EXPECT_TRUE(isOutOfRoot(got.status)) << got.status.message();
  EXPECT_TRUE(Exists(root + "/a.iso"));
  EXPECT_TRUE(ListDir(t / "elsewhere").empty());

  got = relocateRepoISOFile(root + "/none.iso", root + "/b.iso", root);
  EXPECT_TRUE(got.status.IsNotFound()) << got.status.message();

  // A link that stays inside the root is not moved as the link either.
  WriteFile(root + "/real.iso", "real");
  ASSERT_EQ(symlink("real.iso", (root + "/near.iso").c_str()), 0);
  // Reading near.iso afterwards still reaches real.iso, which shows the link itself is left in
  // place.
  got = relocateRepoISOFile(root + "/near.iso", root + "/Entertainment/near.iso", root);
  EXPECT_TRUE(isNotRegularFile(got.status)) << got.status.message();
  EXPECT_FALSE(got.moved);
  EXPECT_FALSE(Exists(root + "/Entertainment/near.iso"));
  EXPECT_EQ(ReadFile(root + "/near.iso"), "real");
}

// Many operations place files under one wished name at the same time: every
// file must survive under a name of its own.
TEST(RelocateRepoISOFile, ConcurrentPlacementsLoseNoFile) {
  TempTree t;
  const std::string root = t / "r";
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(root + "/in/" + std::to_string(i) + ".iso", "content-" + std::to_string(i));
  }
  std::vector<RelocatedFile> results(kFiles);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFiles; ++i) {
    // Each thread captures its own i by value and writes only its own slot of results, so the
    // vector needs no lock.
    threads.emplace_back([&, i] {
      results[i] = relocateRepoISOFile(root + "/in/" + std::to_string(i) + ".iso",
                                       root + "/OS/same.iso", root);
    });
  }
  for (std::thread& th : threads) th.join();

  std::set<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].status.message();
    EXPECT_TRUE(results[i].moved);
    EXPECT_EQ(ReadFile(results[i].abs_path), "content-" + std::to_string(i));
    names.insert(results[i].rel_path);
  }
  // Distinct relative paths and exactly kFiles entries in OS show that no placement overwrote
  // another; an empty in folder shows every source was moved.
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(ListDir(root + "/OS").size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(ListDir(root + "/in").empty());
}

}  // namespace
}  // namespace fs
