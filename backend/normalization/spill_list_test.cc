#include "normalization/spill_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace normalization {
namespace {

namespace fs = std::filesystem;

// Open descriptors of this process on unlinked files below /tmp.
int OpenDeletedTempFiles() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    n += !ec && target.rfind("/tmp/", 0) == 0 && target.find("(deleted)") != std::string::npos;
  }
  return n;
}

std::vector<std::string> Contents(const SpillList& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.Size(); ++i) out.push_back(list.At(i));
  return out;
}

SpillList ListOf(const std::vector<std::string>& in, size_t memory_blocks) {
  SpillList list(memory_blocks);
  for (const std::string& s : in) list.Append(s);
  return list;
}

// Many paths that share much, little or nothing with the one before them:
// enough to fill several 256 KiB blocks.
std::vector<std::string> ManyPaths() {
  std::vector<std::string> paths;
  for (int i = 0; i < 20000; ++i) {
    const std::string n = std::to_string(i);
    // A scrambled start keeps neighbours from sharing much.
    const std::string scrambled = std::to_string((uint64_t{2654435761} * i) % 1000003);
    paths.push_back("dir" + std::to_string(i / 700) + "/" + scrambled +
                    std::string(40 + i % 50, 'x') + n + ".iso");
    if (i % 997 == 0) paths.push_back(n + std::string(300, 'y') + ".iso");  // shares nothing
  }
  paths.push_back("");
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

TEST(SpillListTest, VarintsRoundTripAtTheByteBoundaries) {
  struct Case {
    uint64_t value;
    size_t bytes;
  } cases[] = {
      {0, 1},
      {1, 1},
      {127, 1},
      {128, 2},
      {16383, 2},
      {16384, 3},
      {(uint64_t{1} << 21) - 1, 3},
      {uint64_t{1} << 21, 4},
      {uint64_t{0xffffffff}, 5},
      {uint64_t{1} << 32, 5},
      {(uint64_t{1} << 63) - 1, 9},
      {uint64_t{1} << 63, 10},
      {std::numeric_limits<uint64_t>::max(), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out = "<";
    SpillList::PutVarint(out, c.value);
    out += ">";
    ASSERT_EQ(out.size(), c.bytes + 2);
    EXPECT_EQ(out[1 + c.bytes - 1] & 0x80, 0) << "the last byte ends the varint";
    size_t pos = 1;
    EXPECT_EQ(SpillList::GetVarint(out, pos), c.value);
    EXPECT_EQ(pos, 1 + c.bytes);
  }
}

TEST(SpillListTest, VarintsFollowOneAnother) {
  std::string out;
  const std::vector<uint64_t> values = {127, 128, 0, 16384, ~uint64_t{0}, 16383, 1};
  for (uint64_t v : values) SpillList::PutVarint(out, v);
  size_t pos = 0;
  for (uint64_t v : values) EXPECT_EQ(SpillList::GetVarint(out, pos), v);
  EXPECT_EQ(pos, out.size());
}

TEST(SpillListTest, EmptyList) {
  SpillList list;
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.Size(), 0u);
  list.Sort();
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.BlocksOnDisk(), 0u);
}

// Small lists of one block: every string back byte for byte, whatever it
// shares with the one before it, sorted when it came out of order.
TEST(SpillListTest, RoundTripsSmallLists) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> sorted;
  } cases[] = {
      {"one", {"a.iso"}, {"a.iso"}},
      {"the empty string", {"", "a"}, {"", "a"}},
      {"shared prefixes",
       {"a/b/c.iso", "a/b/d.iso", "a/bb.iso", "a/c.iso"},
       {"a/b/c.iso", "a/b/d.iso", "a/bb.iso", "a/c.iso"}},
      {"one a prefix of the next", {"a", "ab", "abc", "abcd"}, {"a", "ab", "abc", "abcd"}},
      {"the next a prefix of one", {"abcd", "abc", "ab", "a"}, {"a", "ab", "abc", "abcd"}},
      {"a folder met before a file", {"a/b.iso", "a.iso"}, {"a.iso", "a/b.iso"}},
      {"nothing shared", {"x.iso", "y/z.iso", "\xff.iso"}, {"x.iso", "y/z.iso", "\xff.iso"}},
      {"the same twice", {"a", "a", "b"}, {"a", "a", "b"}},
      {"bytes past ASCII and NUL",
       {std::string("a\0b", 3), "a\x80", "a"},
       {"a", std::string("a\0b", 3), "a\x80"}},
      {"long names past one-byte lengths",
       {std::string(127, 'n'), std::string(128, 'n'), std::string(16383, 'n'),
        std::string(16384, 'n') + "/x.iso"},
       {std::string(127, 'n'), std::string(128, 'n'), std::string(16383, 'n'),
        std::string(16384, 'n') + "/x.iso"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpillList list = ListOf(c.in, SpillList::kMemoryBlocks);
    EXPECT_EQ(Contents(list), c.in);
    list.Sort();
    EXPECT_EQ(Contents(list), c.sorted);
  }
}

// More than the restart interval of strings that all share a long prefix:
// each is rebuilt from the whole entry before it and what follows.
TEST(SpillListTest, RebuildsPathsFarFromTheLastWholeOne) {
  std::vector<std::string> paths;
  const std::string folder = std::string(200, 'f') + "/";
  for (int i = 0; i < 1000; ++i) paths.push_back(folder + std::to_string(100000 + i) + ".iso");
  const SpillList list = ListOf(paths, SpillList::kMemoryBlocks);
  for (size_t i = paths.size(); i-- > 0;) ASSERT_EQ(list.At(i), paths[i]) << i;
}

// Over many blocks, in memory and through the temporary file, in and out of
// order: every path comes back byte for byte, and the file goes with the list.
TEST(SpillListTest, KeepsEveryPathAcrossBlocks) {
  const std::vector<std::string> paths = ManyPaths();
  struct Case {
    const char* name;
    bool reversed;
    size_t memory_blocks;  // the rest go to the temporary file
  };
  for (const Case& c : {Case{"in order, in memory", false, 1000}, Case{"reversed", true, 1000},
                        Case{"in order, through the file", false, 1},
                        Case{"reversed, all but the last block in the file", true, 0}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> in = paths;
    if (c.reversed) std::reverse(in.begin(), in.end());
    const int before = OpenDeletedTempFiles();
    {
      SpillList list = ListOf(in, c.memory_blocks);
      list.Sort();
      SpillList moved = std::move(list);
      ASSERT_EQ(moved.Size(), paths.size());
      for (size_t i = 0; i < paths.size(); ++i) ASSERT_EQ(moved.At(i), paths[i]) << i;
      // Out of order too: every block read back again and again.
      for (size_t i = paths.size(); i-- > 0;) ASSERT_EQ(moved.At(i), paths[i]) << i;
      EXPECT_EQ(moved.BlocksOnDisk() > 0, c.memory_blocks < 2);
      EXPECT_EQ(OpenDeletedTempFiles() > before, c.memory_blocks < 2)
          << "the blocks past the first must be in a temporary file";
    }
    EXPECT_EQ(OpenDeletedTempFiles(), before) << "the list's temporary file must close with it";
  }
}

// Full blocks beyond the ones kept in memory go to the file as the list
// grows; the last block, still filling, never does.
TEST(SpillListTest, SpillsOnlyFullBlocksPastTheMemoryOnes) {
  const std::vector<std::string> paths = ManyPaths();
  const SpillList all_in_memory = ListOf(paths, 1000);
  // How many blocks the list takes: what spills with none kept, plus the last.
  const size_t blocks = ListOf(paths, 0).BlocksOnDisk() + 1;
  ASSERT_GE(blocks, 3u) << "the paths must fill several blocks";
  EXPECT_EQ(all_in_memory.BlocksOnDisk(), 0u);
  EXPECT_EQ(ListOf(paths, 1).BlocksOnDisk(), blocks - 2);
  EXPECT_EQ(ListOf(paths, blocks - 1).BlocksOnDisk(), 0u);
}

}  // namespace
}  // namespace normalization
