/*
 * Exercises the beneath-root operations on a temporary tree holding a root and an outside folder,
 * with links from the root to both, once through openat2 and once through the element walk. It
 * checks which paths open inside the root and which are refused or missing, that refusals stay
 * recognisable through wrapped messages, and that parent opening, folder creation, removal and
 * no-replace renames all act beneath the root. It also checks that a folder swapped for a link
 * meanwhile never yields the outside file, and that copy temporary names fit NAME_MAX.
 */
#include "fs/beneath_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/status_matchers.h"
#include "fs/copy_temporary.h"
#include "fs/safe_file.h"
#include "fs/testing/temp_tree.h"

namespace fs {
namespace {

using base::testing::IsOk;
using fs::testing::Exists;
using fs::testing::ReadFile;
using fs::testing::TempTree;
using fs::testing::WriteFile;
using ::testing::Not;

// The bytes read from an opened file.
std::string ReadOpened(const OpenedFile& file) {
  // Reads with pread at the growing offset, so the result does not depend on the descriptor's
  // position; it stops at end of file or on an error.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::pread(file.fd.get(), buf, sizeof(buf), static_cast<off_t>(out.size()))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs with openat2 and, as on a kernel without it, with the walk.
class BeneathRootTest : public ::testing::TestWithParam<bool> {
 protected:
  // Builds root/a/good.iso and outside/secret.iso, then links inside the root for each case:
  // relative, absolute and round-trip links to the file inside, links out, a dangling link, and
  // folder links out and in.
  void SetUp() override {
    // The flag is process-wide; false makes every resolution take the element walk.
    setOpenat2Enabled(GetParam());
    root_ = tree_ / "root";
    WriteFile(root_ + "/a/good.iso", "inside");
    WriteFile(tree_ / "outside/secret.iso", "secret");
    Link("good.iso", "/a/relative.iso");
    Link(root_ + "/a/good.iso", "/a/absolute.iso");       // absolute, into the root
    Link("../../root/a/good.iso", "/a/round-trip.iso");   // leaves and comes back
    Link(tree_ / "outside/secret.iso", "/a/escape.iso");  // absolute, out
    Link("../../outside/secret.iso", "/a/climb.iso");     // relative, out
    Link("missing.iso", "/a/dangling.iso");
    Link(tree_ / "outside", "/out");  // a folder out of the root
    Link("a", "/alias");              // a folder inside
  }

  // Restores the default so that later tests in the process use openat2 again.
  void TearDown() override { setOpenat2Enabled(true); }

  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + at).c_str()), 0) << at;
  }

  TempTree tree_;
  std::string root_;
};

TEST_P(BeneathRootTest, FollowsLinksThatStayInsideAndRefusesTheRest) {
  enum Outcome { kInside, kOutOfRoot, kMissing };
  struct Case {
    const char* path;
    Outcome outcome;
  } cases[] = {
      {"/a/good.iso", kInside},
      {"/a/relative.iso", kInside},
      {"/a/absolute.iso", kInside},
      {"/a/round-trip.iso", kInside},
      {"/alias/good.iso", kInside},
      {"/a/escape.iso", kOutOfRoot},
      {"/a/climb.iso", kOutOfRoot},
      {"/out/secret.iso", kOutOfRoot},
      {"/a/dangling.iso", kMissing},
      {"/a/none.iso", kMissing},
      {"/../outside/secret.iso", kOutOfRoot},
  };
  for (const Case& c : cases) {
    // Lookup and read resolve alike; only a read is then checked for its content.
    for (OpenFor purpose : {OpenFor::kLookup, OpenFor::kRead}) {
      base::StatusOr<OpenedFile> got = openWithinRoot(root_, root_ + c.path, purpose);
      switch (c.outcome) {
        case kInside:
          ASSERT_THAT(got, IsOk()) << c.path << ": " << got.status().message();
          // Every accepted path, whichever link it went through, resolves to the one file inside.
          EXPECT_EQ(got->resolved, root_ + "/a/good.iso") << c.path;
          EXPECT_TRUE(S_ISREG(got->st.st_mode)) << c.path;
          if (purpose == OpenFor::kRead) {
            EXPECT_EQ(ReadOpened(*got), "inside") << c.path;
          }
          break;
        case kOutOfRoot:
          EXPECT_TRUE(isOutOfRoot(got.status())) << c.path << ": " << got.status().message();
          break;
        case kMissing:
          EXPECT_TRUE(got.status().IsNotFound()) << c.path << ": " << got.status().message();
          break;
      }
    }
  }
}

TEST_P(BeneathRootTest, RefusalsAreRecognisedByTheirDetailThroughWraps) {
  base::StatusOr<OpenedFile> out = openWithinRoot(root_, root_ + "/a/escape.iso", OpenFor::kRead);
  ASSERT_THAT(out, Not(IsOk()));
  EXPECT_EQ(out.status().message(), "path out of root");
  // Two wraps prefix the message, yet isOutOfRoot still finds the refusal.
  const base::Status wrapped = out.status().Wrap("resolve target path failed").Wrap("move");
  EXPECT_TRUE(isOutOfRoot(wrapped)) << wrapped.message();
  EXPECT_EQ(wrapped.message(), "move: resolve target path failed: path out of root");

  // A folder where a regular file is required, and a file where a folder is, give errors that are
  // still recognised after a wrap.
  base::StatusOr<OpenedFile> dir = openRegularFileWithinRoot(root_, root_ + "/a", OpenFor::kLookup);
  EXPECT_TRUE(isNotRegularFile(dir.status().Wrap("stat")));
  base::StatusOr<std::string> file = checkDirectoryWithinRoot(root_, root_ + "/a/good.iso");
  EXPECT_TRUE(isNotDirectory(file.status().Wrap("stat")));

  // The same texts without the detail are someone else's errors.
  EXPECT_FALSE(isOutOfRoot(base::InvalidError("path out of root")));
  EXPECT_FALSE(isNotRegularFile(base::InvalidError("not a regular file")));
  EXPECT_FALSE(isNotDirectory(base::InvalidError("not a directory")));
}

TEST_P(BeneathRootTest, ParentFolderIsOpenedBeneathTheRoot) {
  base::StatusOr<OpenedParent> inside = openParentWithinRoot(root_, root_ + "/alias/new.iso");
  ASSERT_THAT(inside, IsOk()) << inside.status().message();
  EXPECT_EQ(inside->name, "new.iso");
  // The path is reported through the resolved folder, so the alias link shows as its target a.
  EXPECT_EQ(inside->path(), root_ + "/a/new.iso");

  EXPECT_TRUE(isOutOfRoot(openParentWithinRoot(root_, root_ + "/out/secret.iso").status()));
  // good.iso is a file, so treating it as the parent folder is refused as not a directory.
  EXPECT_TRUE(isNotDirectory(openParentWithinRoot(root_, root_ + "/a/good.iso/x.iso").status()));
  EXPECT_TRUE(openParentWithinRoot(root_, root_ + "/none/x.iso").status().IsNotFound());

  // A removal through a folder that leads out of the root touches nothing.
  EXPECT_TRUE(isOutOfRoot(removeWithinRoot(root_, root_ + "/out/secret.iso")));
  EXPECT_EQ(ReadFile(tree_ / "outside/secret.iso"), "secret");
  // The last element goes as it is: a link, not what it points to.
  ASSERT_THAT(removeWithinRoot(root_, root_ + "/a/escape.iso"), IsOk());
  EXPECT_FALSE(Exists(root_ + "/a/escape.iso"));
  EXPECT_EQ(ReadFile(tree_ / "outside/secret.iso"), "secret");
}

TEST_P(BeneathRootTest, FoldersAreMadeBeneathTheRootOnly) {
  base::StatusOr<OpenedFile> made = makeDirsWithinRoot(root_, root_ + "/alias/x/y");
  ASSERT_THAT(made, IsOk()) << made.status().message();
  // Both missing folders are made under the alias's target, and the result carries the resolved
  // path.
  EXPECT_EQ(made->resolved, root_ + "/a/x/y");
  EXPECT_TRUE(S_ISDIR(made->st.st_mode));
  EXPECT_THAT(makeDirsWithinRoot(root_, root_ + "/a/x"), IsOk());  // already there

  EXPECT_TRUE(isOutOfRoot(makeDirsWithinRoot(root_, root_ + "/out/new").status()));
  EXPECT_FALSE(Exists(tree_ / "outside/new"));
  base::StatusOr<OpenedFile> through_file = makeDirsWithinRoot(root_, root_ + "/a/good.iso/sub");
  // The error names the element in the way, here the file good.iso, not the folder that was asked
  // for.
  EXPECT_EQ(through_file.status().message(), "mkdir " + root_ + "/a/good.iso: not a directory");
}

TEST_P(BeneathRootTest, RenameByLastNameNeverReplaces) {
  base::StatusOr<OpenedParent> from = openParentWithinRoot(root_, root_ + "/a/good.iso");
  ASSERT_THAT(from, IsOk());
  WriteFile(root_ + "/a/taken.iso", "precious");
  const int dir = from->folder.fd.get();
  // A taken destination gives EEXIST instead of being overwritten.
  EXPECT_EQ(renameNoReplaceAt(dir, "good.iso", dir, "taken.iso"), EEXIST);
  EXPECT_EQ(ReadFile(root_ + "/a/taken.iso"), "precious");
  // A free destination succeeds, and the source name is gone afterwards.
  EXPECT_EQ(renameNoReplaceAt(dir, "good.iso", dir, "moved.iso"), 0);
  EXPECT_EQ(ReadFile(root_ + "/a/moved.iso"), "inside");
  EXPECT_FALSE(Exists(root_ + "/a/good.iso"));
}

TEST_P(BeneathRootTest, AFolderSwappedForALinkMeanwhileNeverLeadsOut) {
  // "a" and the link "out" trade places over and over while "a/good.iso" is
  // opened: each open gives the file inside or a refusal, never the file
  // outside (which has the same name there).
  WriteFile(tree_ / "outside/good.iso", "outside");
  std::atomic<bool> stop{false};
  // Exchanges a and the folder link out atomically in a loop, so at any moment a may be the link
  // that leads outside.
  std::thread swapper([&] {
    // Bounded by its own time as well as by stop, which the main thread sets once its loop ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop && std::chrono::steady_clock::now() < until) {
      ::renameat2(AT_FDCWD, (root_ + "/a").c_str(), AT_FDCWD, (root_ + "/out").c_str(),
                  RENAME_EXCHANGE);
    }
  });
  int inside = 0;
  int outside = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < until; ++i) {
    base::StatusOr<OpenedFile> got = openWithinRoot(root_, root_ + "/a/good.iso", OpenFor::kRead);
    // A failed open is acceptable while the folders are swapped; only reading the outside content
    // counts as a failure.
    if (!got.ok()) continue;
    const std::string content = ReadOpened(*got);
    if (content == "inside") ++inside;
    if (content == "outside") ++outside;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0) << "opened the file outside the root";
  // At least one open must have landed inside, so the loop really tested something.
  EXPECT_GT(inside, 0);
}

// Runs each test twice, named Openat2 for true and Walk for false.
INSTANTIATE_TEST_SUITE_P(Resolution, BeneathRootTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Openat2" : "Walk";
                         });

TEST(CopyTemporaryName, StaysWithinNameMaxAndIsRecognised) {
  // 226 one-byte characters followed by non-ASCII bytes, so a cut near NAME_MAX could fall inside
  // a character unless whole characters are kept.
  const std::string utf8_name = std::string(226, 'a') + "\xe4\xb8\xad\xe6\x96\x87.iso";
  // Covers a short name, names at and near NAME_MAX, and plain names of 229 and 230 bytes.
  for (const std::string& name :
       {std::string("a.iso"), std::string(NAME_MAX, 'n'), std::string(NAME_MAX - 4, 'n') + ".iso",
        utf8_name, std::string(229, 'b'), std::string(230, 'c')}) {
    const std::string made = newCopyTemporaryName(name);
    EXPECT_LE(made.size(), static_cast<size_t>(NAME_MAX)) << name;
    EXPECT_TRUE(isCopyTemporaryName(made)) << made;
    EXPECT_EQ(made[0], '.');
    // What is kept of the name is its beginning, in whole characters.
    const std::string kept = made.substr(1, made.rfind(".partial-") - 1);
    EXPECT_EQ(name.compare(0, kept.size(), kept), 0) << made;
    // Short names fit whole: for a.iso, 5 + 26 = 31 bytes is within NAME_MAX, so nothing is cut.
    if (name.size() + 26 <= NAME_MAX) {
      EXPECT_EQ(kept, name);
    }
  }
  // Checks the cut of the non-ASCII name against the exact bytes expected to survive.
  const std::string cut = newCopyTemporaryName(utf8_name);
  const std::string kept = cut.substr(1, cut.rfind(".partial-") - 1);
  EXPECT_EQ(kept, std::string(226, 'a') + "\xe4\xb8\xad");  // not half of the second character
}

}  // namespace
}  // namespace fs
