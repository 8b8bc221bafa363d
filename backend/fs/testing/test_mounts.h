// Test helper: mounts for tests that need a second file system (a
// tmpfs) or a folder that refuses new files even for root (a read-only bind
// mount). The mounts stay in a mount namespace of the test process's own,
// entered by a global test environment before any test, and so before any
// thread exists: the server's threads and the background workers then see
// the same mounts as the test.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs::testing {

class PrivateMountNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    available = unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!available) reason = std::strerror(errno);
  }
  static inline bool available = false;
  static inline std::string reason;
};
inline ::testing::Environment* const kPrivateMountNamespace =
    ::testing::AddGlobalTestEnvironment(new PrivateMountNamespace);

// The mounts one test made; undone, newest first, when the object goes.
class TestMounts {
 public:
  TestMounts() = default;
  TestMounts(const TestMounts&) = delete;
  TestMounts& operator=(const TestMounts&) = delete;
  ~TestMounts() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs at `dir` (created); false, with the reason, where the test
  // cannot mount.
  bool MountTmpfs(const std::string& dir, const std::string& options, std::string* why) {
    std::filesystem::create_directories(dir);
    if (!PrivateMountNamespace::available) {
      *why = "no private mount namespace (" + PrivateMountNamespace::reason + ")";
      return false;
    }
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      *why = std::string("cannot mount a tmpfs (") + std::strerror(errno) + ")";
      return false;
    }
    mounts_.push_back(dir);
    return true;
  }

  // Makes the folder `dir` (created) refuse new files: read-only permission
  // bits for an ordinary user, a read-only bind mount for root (who ignores
  // the bits); false, with the reason, where neither works.
  bool MakeReadOnly(const std::string& dir, std::string* why) {
    std::filesystem::create_directories(dir);
    if (geteuid() != 0) return chmod(dir.c_str(), 0555) == 0;
    if (!PrivateMountNamespace::available) {
      *why = "no private mount namespace (" + PrivateMountNamespace::reason + ")";
      return false;
    }
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      *why = std::string("cannot bind-mount (") + std::strerror(errno) + ")";
      return false;
    }
    mounts_.push_back(dir);
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      *why = std::string("cannot remount read-only (") + std::strerror(errno) + ")";
      return false;
    }
    return true;
  }

 private:
  std::vector<std::string> mounts_;
};

}  // namespace fs::testing
