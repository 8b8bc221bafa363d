#include "normalization/file_md5.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/status_matchers.h"
#include "base/unique_fd.h"

namespace normalization {
namespace {

using base::testing::IsOk;
using ::testing::Not;

namespace fs = std::filesystem;

class FileMD5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("file_md5_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(FileMD5Test, KnownDigests) {
  const struct {
    const char* content;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto& c : cases) {
    auto digest = calculateFileMD5(Write("f", c.content));
    ASSERT_THAT(digest, IsOk()) << digest.status().message();
    EXPECT_EQ(*digest, c.digest) << c.content;
  }
}

// Sizes around the read chunk, so every boundary case of the streaming loop
// is met, checked against a one-shot digest of the same bytes.
TEST_F(FileMD5Test, LargeFilesAcrossChunkBoundaries) {
  const size_t mib = size_t{1} << 20;
  for (size_t size : {mib - 1, mib, mib + 1, 3 * mib + 17}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(content.data(), content.size(), raw, &len, EVP_md5(), nullptr), 1);
    std::string want;
    char hex[3];
    for (unsigned int i = 0; i < len; ++i) {
      snprintf(hex, sizeof(hex), "%02x", raw[i]);
      want += hex;
    }
    auto digest = calculateFileMD5(Write("big", content));
    ASSERT_THAT(digest, IsOk()) << digest.status().message();
    EXPECT_EQ(*digest, want) << size;
  }
}

// A descriptor opened as the pipeline opens a record's file, hashed with
// the status taken at the open; `grow` is appended after that status.
base::StatusOr<std::string> FreshMD5(const std::string& path, const std::string& grow = "") {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return base::InternalError("open failed");
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return base::InternalError("fstat failed");
  if (!grow.empty()) std::ofstream(path, std::ios::binary | std::ios::app) << grow;
  return calculateFreshFileMD5(file.get(), st, path);
}

// The same digests from a descriptor just opened, whatever the size and
// also when the file grew after its status was taken (all bytes to the end
// count, as for calculateFileMD5).
TEST_F(FileMD5Test, FreshDescriptorGivesTheSameDigest) {
  const size_t mib = size_t{1} << 20;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, mib - 1, mib, mib + 1, 3 * mib + 17}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 29 + i / 5) & 0xff);
    const std::string path = Write("fresh", content);
    auto want = calculateFileMD5(path);
    ASSERT_THAT(want, IsOk()) << want.status().message();
    auto got = FreshMD5(path);
    ASSERT_THAT(got, IsOk()) << got.status().message();
    EXPECT_EQ(*got, *want) << size;

    const std::string tail(size % 7 + 5000, 'g');
    auto grown = FreshMD5(path, tail);
    ASSERT_THAT(grown, IsOk()) << grown.status().message();
    auto grown_want = calculateFileMD5(path);
    ASSERT_THAT(grown_want, IsOk());
    EXPECT_EQ(*grown, *grown_want) << size << " grown";
  }

  const std::string fifo = (dir_ / "p.iso").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto from_fifo = FreshMD5(fifo);
  ASSERT_THAT(from_fifo, Not(IsOk()));
  EXPECT_EQ(from_fifo.status().message(), "read " + fifo + ": not a regular file");
}

TEST_F(FileMD5Test, FailuresAreReturned) {
  auto missing = calculateFileMD5((dir_ / "absent.iso").string());
  ASSERT_THAT(missing, Not(IsOk()));
  EXPECT_TRUE(missing.status().IsNotFound());
  EXPECT_EQ(missing.status().message(),
            "open " + (dir_ / "absent.iso").string() + ": no such file or directory");

  // A FIFO with no writer would block a plain open and read for ever.
  const std::string fifo = (dir_ / "x.iso").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto from_fifo = calculateFileMD5(fifo);
  ASSERT_THAT(from_fifo, Not(IsOk()));
  EXPECT_EQ(from_fifo.status().message(), "read " + fifo + ": not a regular file");

  auto from_dir = calculateFileMD5(dir_.string());
  ASSERT_THAT(from_dir, Not(IsOk()));
  EXPECT_EQ(from_dir.status().message(), "read " + dir_.string() + ": not a regular file");
}

}  // namespace
}  // namespace normalization
