/*
 * Runs examineRecordFile on a real tree: a storage root holding a regular file, FIFOs, and links
 * that point inside, outside, in a loop and at nothing. Each case is checked for kind, containment
 * error, size and resolved path. Two more checks cover a storage root reached through a link and a
 * root narrower than the file's. Every call passes an empty repository root, so no owner is asked.
 */
#include "records/record_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "fs/testing/temp_tree.h"
#include "repository/testing/temp_platform.h"

namespace records {
namespace {

using base::testing::IsOk;
using fs::testing::MakeDirs;
using fs::testing::WriteFile;
using ::testing::Not;

// A storage root "<tmp>/storage" and, beside it, a tree outside of it; a
// registry of no repository (the examinations ask no owner).
class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(Storage("repo/OS"));
    MakeDirs(tree_ / "outside");
    WriteFile(Storage("repo/OS/a.iso"), "12345");
    WriteFile(tree_ / "outside/b.iso", "123");
    // A FIFO both inside and outside the root shows that a non-regular file is kNotFile wherever
    // it lies.
    ASSERT_EQ(mkfifo(Storage("repo/OS/pipe.iso").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((tree_ / "outside/pipe.iso").c_str(), 0644), 0);
    Link(Storage("repo/OS/a.iso"), "inside-link.iso");
    Link(tree_ / "outside/b.iso", "outside-link.iso");
    Link(tree_ / "outside/pipe.iso", "outside-pipe.iso");
    // A link to a directory outside the root is still kNotFile, since the non-regular check comes
    // before containment.
    Link(tree_ / "outside", "outside-dir");
    // loop-a and loop-b point at each other, so stat fails with ELOOP, which examine reports as
    // kAbsent.
    Link(Storage("repo/OS/loop-b.iso"), "loop-a.iso");
    Link(Storage("repo/OS/loop-a.iso"), "loop-b.iso");
    // gone.iso is never created, so stat follows the link to nothing (ENOENT) and the name is
    // kAbsent.
    Link(Storage("repo/OS/gone.iso"), "dangling.iso");
  }

  std::string Storage(const std::string& rel) const { return tree_ / ("storage/" + rel); }
  // Every link is placed in <storage>/repo/OS under `name`. The trailing `<< name` tells which
  // link failed.
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), Storage("repo/OS/" + name).c_str()), 0) << name;
  }

  fs::testing::TempTree tree_;
  repository::testing::TempPlatform platform_;
};

TEST_F(RecordFileTest, WhatLiesAtTheRecordsPath) {
  struct Case {
    std::string rel;  // below <storage>/repo/OS
    RecordFileState::Kind kind;
    bool out_of_root = false;
    int64_t size = 0;
    // Left empty for every case that is not kFile, since only a kFile state carries a resolved
    // path.
    std::string resolved = {};  // below <storage>/repo/OS
  };
  const std::vector<Case> cases = {
      {"a.iso", RecordFileState::kFile, false, 5, "a.iso"},
      {"inside-link.iso", RecordFileState::kFile, false, 5, "a.iso"},
      {"missing.iso", RecordFileState::kAbsent},
      {"a.iso/b.iso", RecordFileState::kAbsent},  // a path through a file
      {"loop-a.iso", RecordFileState::kAbsent},   // a loop of links
      {"dangling.iso", RecordFileState::kAbsent},
      {"outside-link.iso", RecordFileState::kAbsent, true},
      {"", RecordFileState::kNotFile},  // the folder itself
      {"pipe.iso", RecordFileState::kNotFile},
      {"outside-pipe.iso", RecordFileState::kNotFile},
      {"outside-dir", RecordFileState::kNotFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    base::StatusOr<RecordFileState> state =
        examineRecordFile(platform_.registry(), tree_ / "storage", "", Storage("repo/OS/" + c.rel));
    ASSERT_THAT(state, IsOk()) << state.status().message();
    EXPECT_EQ(state->kind, c.kind);
    // Only outside-link.iso carries a containment error. It is a regular file whose resolved path
    // leaves the storage root.
    EXPECT_EQ(!state->out_of_root.ok(), c.out_of_root) << state->out_of_root.message();
    EXPECT_EQ(state->size, c.size);
    EXPECT_EQ(state->resolved, c.resolved.empty() ? "" : Storage("repo/OS/" + c.resolved));
  }
}

TEST_F(RecordFileTest, AgainstTheResolvedStorageRoot) {
  // The storage root reached through a link is the same root.
  ASSERT_EQ(symlink((tree_ / "storage").c_str(), (tree_ / "storage-link").c_str()), 0);
  base::StatusOr<RecordFileState> state = examineRecordFile(
      platform_.registry(), tree_ / "storage-link", "", tree_ / "storage-link/repo/OS/a.iso");
  ASSERT_THAT(state, IsOk()) << state.status().message();
  EXPECT_EQ(state->kind, RecordFileState::kFile);
  // The resolved path is spelled under the real storage directory, not the link.
  EXPECT_EQ(state->resolved, Storage("repo/OS/a.iso"));

  // A narrower root than the file's: the file lies outside it.
  state =
      examineRecordFile(platform_.registry(), Storage("repo/other"), "", Storage("repo/OS/a.iso"));
  ASSERT_THAT(state, IsOk()) << state.status().message();
  EXPECT_EQ(state->kind, RecordFileState::kAbsent);
  EXPECT_THAT(state->out_of_root, Not(IsOk()));
}

}  // namespace
}  // namespace records
