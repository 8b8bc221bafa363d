#include "base/testing/permission_bits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace base::testing {
namespace {

namespace fs = std::filesystem;

// Opening `path` as a directory: 0 when it opens, else the errno.
int openDirError(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() ? 0 : errno;
}

// A directory with mode 000 refuses the thread that holds the object, and
// the threads it starts meanwhile; afterwards the thread's own rights are
// back (for root: it opens the directory again).
TEST(PermissionBitsBindTest, ModeBitsRefuseEvenRootWhileHeld) {
  std::string tmpl = (fs::temp_directory_path() / "permission_bits_test.XXXXXX").string();
  const std::string tmp = mkdtemp(tmpl.data());
  const std::string locked = tmp + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  const int before = openDirError(locked);
  {
    PermissionBitsBind bits;
    ASSERT_TRUE(bits.ok()) << bits.error();
    EXPECT_EQ(openDirError(locked), EACCES);
    int in_thread = 0;
    std::thread([&] { in_thread = openDirError(locked); }).join();
    EXPECT_EQ(in_thread, EACCES);
  }
  EXPECT_EQ(openDirError(locked), before);
  if (geteuid() == 0) {
    EXPECT_EQ(before, 0);  // root opened it before, and does again
  }
  chmod(locked.c_str(), 0755);
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

}  // namespace
}  // namespace base::testing
