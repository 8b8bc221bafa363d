// Test helper: file permission bits that bind root too. Root normally reads,
// writes and searches every file and directory whatever its mode bits say
// (the kernel's DAC override capabilities), so a test that makes a directory
// unreadable with chmod proves nothing when it runs as root. While a
// PermissionBitsBind object lives, the calling thread runs without those two
// capabilities: it meets EACCES where the mode bits refuse, as any other user
// does. Capabilities belong to a thread, and a thread starts with the ones of
// the thread that creates it: a server started while the object lives serves
// under the same rules. For a user other than root nothing changes.
//
//   base::testing::PermissionBitsBind bits;
//   ASSERT_TRUE(bits.ok()) << bits.error();
#pragma once

#include <string>

namespace base::testing {

class PermissionBitsBind {
 public:
  PermissionBitsBind();
  // Gives the thread back the capabilities it had.
  ~PermissionBitsBind();
  PermissionBitsBind(const PermissionBitsBind&) = delete;
  PermissionBitsBind& operator=(const PermissionBitsBind&) = delete;

  // False, with the reason, when the capabilities could not be dropped.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  bool dropped_ = false;
  unsigned saved_effective_[2] = {0, 0};
  std::string error_;
};

}  // namespace base::testing
