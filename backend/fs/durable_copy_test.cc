#include "fs/durable_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "base/testing/status_matchers.h"
#include "base/unique_fd.h"
#include "fs/testing/temp_tree.h"

namespace fs {
namespace {

using base::testing::IsOk;
using fs::testing::ReadFile;
using fs::testing::TempTree;
using fs::testing::WriteFile;
using ::testing::Not;

constexpr int64_t kRange = 64 << 10;  // small ranges, so that files span many

// Bytes that differ from position to position, so a shifted or repeated
// piece shows.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

int OpenNew(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

const char* EngineName(CopyEngine engine) {
  return engine == CopyEngine::kAuto ? "auto" : "read/write";
}

TEST(CopyFileDataDurably, CopiesEveryByteAcrossRangeBoundaries) {
  TempTree t;
  const size_t sizes[] = {0, 1, kRange - 1, kRange, kRange + 1, 2 * kRange, 5 * kRange + 7};
  int n = 0;
  for (CopyEngine engine : {CopyEngine::kAuto, CopyEngine::kReadWrite}) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(EngineName(engine)) + ", " + std::to_string(size) + " bytes");
      const std::string src = t / ("src" + std::to_string(n));
      const std::string dst = t / ("dst" + std::to_string(n++));
      const std::string data = Pattern(size);
      WriteFile(src, data);
      base::UniqueFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
      base::UniqueFd out(OpenNew(dst));
      ASSERT_GE(in.get(), 0);
      ASSERT_GE(out.get(), 0);
      auto copied = copyFileDataDurably(in.get(), out.get(), src, dst,
                                        {.engine = engine, .writeback_range = kRange});
      ASSERT_THAT(copied, IsOk()) << copied.status().message();
      EXPECT_EQ(*copied, static_cast<int64_t>(size));
      EXPECT_EQ(lseek(out.get(), 0, SEEK_CUR), static_cast<off_t>(size));
      EXPECT_TRUE(ReadFile(dst) == data);
    }
  }
}

TEST(CopyFileDataDurably, StartsAtTheCurrentPositions) {
  TempTree t;
  const std::string data = Pattern(3 * kRange);
  WriteFile(t / "src", data);
  for (CopyEngine engine : {CopyEngine::kAuto, CopyEngine::kReadWrite}) {
    SCOPED_TRACE(EngineName(engine));
    const std::string dst = t / (std::string("dst-") + (engine == CopyEngine::kAuto ? "a" : "b"));
    base::UniqueFd in(open((t / "src").c_str(), O_RDONLY | O_CLOEXEC));
    base::UniqueFd out(OpenNew(dst));
    ASSERT_GE(in.get(), 0);
    ASSERT_GE(out.get(), 0);
    ASSERT_EQ(lseek(in.get(), 1000, SEEK_SET), 1000);
    ASSERT_EQ(write(out.get(), "head", 4), 4);
    auto copied = copyFileDataDurably(in.get(), out.get(), t / "src", dst,
                                      {.engine = engine, .writeback_range = kRange});
    ASSERT_THAT(copied, IsOk()) << copied.status().message();
    EXPECT_EQ(*copied, static_cast<int64_t>(data.size() - 1000));
    EXPECT_TRUE(ReadFile(dst) == "head" + data.substr(1000));
  }
}

// The kernel does not copy out of or into a pipe: the copy goes on through
// the read/write loop, and the write-back of a pipe is simply not driven.
TEST(CopyFileDataDurably, FallsBackWhereTheKernelCannotCopy) {
  TempTree t;
  const std::string data = Pattern(1 << 20);  // more than a pipe holds at once
  WriteFile(t / "src", data);

  {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    base::UniqueFd read_end(p[0]);
    base::UniqueFd feed_end(p[1]);
    std::thread feeder([&] {
      size_t done = 0;
      while (done < data.size()) {
        const ssize_t n = write(feed_end.get(), data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      (void)feed_end.reset();  // the end of the data for the reader
    });
    base::UniqueFd out(OpenNew(t / "from-pipe"));
    auto copied = copyFileDataDurably(read_end.get(), out.get(), "pipe", t / "from-pipe",
                                      {.writeback_range = kRange});
    feeder.join();
    ASSERT_THAT(copied, IsOk()) << copied.status().message();
    EXPECT_EQ(*copied, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(ReadFile(t / "from-pipe") == data);
  }
  {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    base::UniqueFd write_end(p[1]);
    std::string drained;
    base::UniqueFd drain_end(p[0]);
    std::thread drainer([&] {
      char buf[4096];
      ssize_t n;
      while ((n = read(drain_end.get(), buf, sizeof(buf))) > 0) {
        drained.append(buf, static_cast<size_t>(n));
      }
    });
    base::UniqueFd in(open((t / "src").c_str(), O_RDONLY | O_CLOEXEC));
    auto copied = copyFileDataDurably(in.get(), write_end.get(), t / "src", "pipe",
                                      {.writeback_range = kRange});
    // A pipe cannot be flushed to a disk: fsync refuses it, which is the
    // answer a caller wanting durability must get.
    EXPECT_THAT(copied, Not(IsOk()));
    EXPECT_EQ(copied.status().message(), "sync pipe: invalid argument");
    (void)write_end.reset();  // the end of the data for the drainer
    drainer.join();
    EXPECT_TRUE(drained == data);
  }
}

// Files of /proc are regular files that report no size; the kernel will not
// copy them to another file system, and the loop reads them to their end.
TEST(CopyFileDataDurably, CopiesAFileThatReportsNoSize) {
  TempTree t;
  const std::string want = ReadFile("/proc/version");
  ASSERT_FALSE(want.empty()) << "/proc/version reads empty";
  base::UniqueFd in(open("/proc/version", O_RDONLY | O_CLOEXEC));
  base::UniqueFd out(OpenNew(t / "version"));
  ASSERT_GE(in.get(), 0);
  auto copied = copyFileDataDurably(in.get(), out.get(), "/proc/version", t / "version");
  ASSERT_THAT(copied, IsOk()) << copied.status().message();
  EXPECT_EQ(ReadFile(t / "version"), want);
}

TEST(CopyFileDataDurably, ReportsFailuresOfEitherSide) {
  TempTree t;
  WriteFile(t / "src", Pattern(3 * kRange));
  fs::testing::MakeDirs(t / "dir");
  struct Case {
    std::string name;
    std::string in_path;
    std::string out_path;  // opened for writing, created when missing
    CopyEngine engine;
    std::string error;
  };
  const Case cases[] = {
      // /dev/full takes no byte: the "disk full" of every file system.
      {"full, auto", t / "src", "/dev/full", CopyEngine::kAuto,
       "write /dev/full: no space left on device"},
      {"full, read/write", t / "src", "/dev/full", CopyEngine::kReadWrite,
       "write /dev/full: no space left on device"},
      {"directory source", t / "dir", t / "out-dir", CopyEngine::kReadWrite,
       "read " + (t / "dir") + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd in(open(c.in_path.c_str(), O_RDONLY | O_CLOEXEC));
    base::UniqueFd out(open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(in.get(), 0);
    ASSERT_GE(out.get(), 0);
    auto copied = copyFileDataDurably(in.get(), out.get(), c.in_path, c.out_path,
                                      {.engine = c.engine, .writeback_range = kRange});
    ASSERT_THAT(copied, Not(IsOk()));
    EXPECT_EQ(copied.status().message(), c.error);
    EXPECT_TRUE(copied.status().Is(base::ErrorKind::kIO));
  }

  base::UniqueFd in(open((t / "src").c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd out(OpenNew(t / "never"));
  auto refused =
      copyFileDataDurably(in.get(), out.get(), t / "src", t / "never", {.writeback_range = 0});
  EXPECT_TRUE(refused.status().Is(base::ErrorKind::kInvalid)) << refused.status().message();
}

}  // namespace
}  // namespace fs
