#include "fs/change_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "fs/testing/temp_tree.h"

namespace fs {
namespace {

using fs::testing::MakeDirs;
using fs::testing::TempTree;
using fs::testing::WriteFile;

// Lays out a watched file "a/b/db" below `tree`, with the directories "a/c"
// and "elsewhere".
void Prepare(const TempTree& tree) {
  WriteFile(tree / "a/b/db", "content");
  MakeDirs(tree / "a/c");
  MakeDirs(tree / "elsewhere");
}

// Watches "a/b/db" with the neighbour name "db-journal" and the directory
// "a/c" also watched.
std::optional<ChangeStamp> WatchIn(const TempTree& tree) {
  TakeInChanges();
  return WatchFile(tree / "a/b/db", {"db-journal"}, {tree / "a/c"});
}

// Whether the stamp still holds once the changes are taken in.
bool HoldsNow(const ChangeStamp& stamp) {
  TakeInChanges();
  return Unchanged(stamp);
}

void Must(const char* what, int result) { ASSERT_EQ(result, 0) << what; }

class ChangeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { Prepare(tree_); }
  std::string File() const { return tree_ / "a/b/db"; }
  std::optional<ChangeStamp> Watch() { return WatchIn(tree_); }

  TempTree tree_;
};

TEST_F(ChangeWatchTest, EveryChangeOnTheWayOrAtTheFileIsSeenAndNothingElse) {
  struct Case {
    const char* name;
    bool changes;
    std::function<void(const TempTree&)> act;
  };
  const std::vector<Case> cases = {
      {"nothing", false, [](const TempTree&) {}},
      {"another file in the directory", false,
       [](const TempTree& t) { WriteFile(t / "a/b/other.iso", "x"); }},
      {"another file on the way", false, [](const TempTree& t) { WriteFile(t / "a/x", "x"); }},
      {"a file in the other directory's parent", false,
       [](const TempTree& t) { WriteFile(t / "elsewhere/x", "x"); }},
      {"a write", true, [](const TempTree& t) { WriteFile(t / "a/b/db", "content"); }},
      {"a truncation to its size", true,
       [](const TempTree& t) { Must("truncate", ::truncate((t / "a/b/db").c_str(), 7)); }},
      {"a new mode", true,
       [](const TempTree& t) { Must("chmod", ::chmod((t / "a/b/db").c_str(), 0600)); }},
      {"new times", true,
       [](const TempTree& t) {
         Must("utimes", ::utimensat(AT_FDCWD, (t / "a/b/db").c_str(), nullptr, 0));
       }},
      {"a journal beside it", true, [](const TempTree& t) { WriteFile(t / "a/b/db-journal", ""); }},
      {"a write through another link", true,
       [](const TempTree& t) {
         Must("link", ::link((t / "a/b/db").c_str(), (t / "elsewhere/db").c_str()));
         WriteFile(t / "elsewhere/db", "changed");
       }},
      {"renamed away", true,
       [](const TempTree& t) {
         Must("rename", ::rename((t / "a/b/db").c_str(), (t / "a/b/db.old").c_str()));
       }},
      {"another file renamed over it", true,
       [](const TempTree& t) {
         WriteFile(t / "a/b/db.new", "content");
         Must("rename", ::rename((t / "a/b/db.new").c_str(), (t / "a/b/db").c_str()));
       }},
      {"its directory renamed and another made", true,
       [](const TempTree& t) {
         Must("rename", ::rename((t / "a/b").c_str(), (t / "a/b.old").c_str()));
         WriteFile(t / "a/b/db", "content");
       }},
      {"a directory on the way replaced by a link to a copy", true,
       [](const TempTree& t) {
         Must("rename", ::rename((t / "a").c_str(), (t / "a.old").c_str()));
         Must("symlink", ::symlink((t / "a.old").c_str(), (t / "a").c_str()));
       }},
      {"a new mode of its directory", true,
       [](const TempTree& t) { Must("chmod", ::chmod((t / "a/b").c_str(), 0700)); }},
      {"the other directory removed", true,
       [](const TempTree& t) { Must("rmdir", ::rmdir((t / "a/c").c_str())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    Prepare(tree);
    std::optional<ChangeStamp> stamp = WatchIn(tree);
    ASSERT_TRUE(stamp.has_value());
    ASSERT_TRUE(HoldsNow(*stamp));
    c.act(tree);
    EXPECT_EQ(HoldsNow(*stamp), !c.changes);
  }
}

TEST_F(ChangeWatchTest, AfterAChangeTheWatchStandsOnWhatThePathNamesNow) {
  std::optional<ChangeStamp> first = Watch();
  ASSERT_TRUE(first.has_value());
  WriteFile(tree_ / "a/b/db.new", "content");
  ASSERT_EQ(::rename((tree_ / "a/b/db.new").c_str(), File().c_str()), 0);
  EXPECT_FALSE(HoldsNow(*first));

  // The new file is watched, not the one renamed over.
  std::optional<ChangeStamp> second = Watch();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(HoldsNow(*second));
  ASSERT_EQ(::chmod(File().c_str(), 0600), 0);
  EXPECT_FALSE(HoldsNow(*second));

  // And a stamp taken again holds until the next change.
  std::optional<ChangeStamp> third = Watch();
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(HoldsNow(*third));
}

TEST_F(ChangeWatchTest, PathsThatCannotBeWatchedGetNoStamp) {
  ASSERT_EQ(::symlink((tree_ / "a").c_str(), (tree_ / "link").c_str()), 0);
  EXPECT_FALSE(WatchFile(tree_ / "link/b/db", {}, {}).has_value());
  EXPECT_FALSE(WatchFile(File(), {}, {tree_ / "link/c"}).has_value());
  EXPECT_FALSE(WatchFile("a/b/db", {}, {}).has_value());
  EXPECT_FALSE(WatchFile(tree_ / "a/missing/db", {}, {}).has_value());
  EXPECT_FALSE(WatchFile(tree_.path() + "/a/./b/db", {}, {}).has_value());
}

// A change made before TakeInChanges began is seen after it, also while
// other threads take in changes at the same time (one of them may have read
// the event from the queue and not yet counted it).
TEST_F(ChangeWatchTest, AChangeIsSeenByTheThreadThatLooksAfterIt) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> lookers;
  for (int i = 0; i < 4; ++i) {
    lookers.emplace_back([&stop] {
      while (!stop.load()) TakeInChanges();
    });
  }
  int missed = 0;
  for (int round = 0; round < 300; ++round) {
    std::optional<ChangeStamp> stamp = Watch();
    ASSERT_TRUE(stamp.has_value());
    {
      const base::UniqueFd fd(::open(File().c_str(), O_WRONLY | O_APPEND));
      ASSERT_TRUE(fd.valid());
      ASSERT_EQ(::write(fd.get(), "x", 1), 1);
    }  // closed before the look
    if (HoldsNow(*stamp)) ++missed;
  }
  stop = true;
  for (std::thread& t : lookers) t.join();
  EXPECT_EQ(missed, 0);
}

// A mount over a directory on the way changes what the path names without
// any change notification of the directories: the mount table's counts.
// Done in a child process with a mount namespace of its own.
TEST_F(ChangeWatchTest, AMountOnTheWayIsSeen) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::perror("private mount namespace");
      ::_exit(3);
    }
    // A thread started after the unshare watches this namespace's table.
    std::thread([&] {
      std::optional<ChangeStamp> stamp = Watch();
      if (!stamp || !HoldsNow(*stamp)) {
        code = 4;
        return;
      }
      if (::mount("tmpfs", (tree_ / "a").c_str(), "tmpfs", 0, nullptr) != 0) {
        code = 5;
        return;
      }
      if (HoldsNow(*stamp)) code = 6;
      ::umount((tree_ / "a").c_str());
    }).join();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no private mount namespace, 4: no stamp, "
                                       "5: mount failed, 6: the mount went unseen";
}

}  // namespace
}  // namespace fs
