#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {
namespace {

// Whether `fd` names an open descriptor of the process: F_GETFD fails with
// EBADF on a closed one. Asked right after a close, before anything else
// could open a descriptor under the same number.
bool IsOpen(int fd) {
  errno = 0;
  if (::fcntl(fd, F_GETFD) != -1) return true;
  EXPECT_EQ(errno, EBADF);
  return false;
}

// Two fresh descriptors, the ends of a pipe.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  int fds[2] = {-1, -1};
};

TEST(UniqueFdTest, HoldsNothingByDefault) {
  UniqueFd fd;
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fd.get(), -1);
  EXPECT_EQ(fd.reset(), 0);
  EXPECT_EQ(fd.release(), -1);
}

TEST(UniqueFdTest, ClosesWhenItGoes) {
  Pipe p;
  {
    UniqueFd read_end(p.fds[0]);
    UniqueFd write_end(p.fds[1]);
    EXPECT_TRUE(read_end.valid());
    EXPECT_EQ(read_end.get(), p.fds[0]);
    EXPECT_TRUE(IsOpen(p.fds[0]));
  }
  EXPECT_FALSE(IsOpen(p.fds[0]));
  EXPECT_FALSE(IsOpen(p.fds[1]));
}

TEST(UniqueFdTest, MoveHandsTheDescriptorOver) {
  Pipe p;
  UniqueFd write_end(p.fds[1]);
  UniqueFd from(p.fds[0]);
  {
    UniqueFd to(std::move(from));
    EXPECT_FALSE(from.valid());  // NOLINT(bugprone-use-after-move): what a move leaves
    EXPECT_EQ(to.get(), p.fds[0]);
    EXPECT_TRUE(IsOpen(p.fds[0]));
  }
  EXPECT_FALSE(IsOpen(p.fds[0]));
}

TEST(UniqueFdTest, MoveAssignmentClosesWhatItHeld) {
  Pipe p;
  UniqueFd held(p.fds[0]);
  UniqueFd other(p.fds[1]);
  held = std::move(other);
  EXPECT_FALSE(IsOpen(p.fds[0]));
  EXPECT_EQ(held.get(), p.fds[1]);
  EXPECT_FALSE(other.valid());  // NOLINT(bugprone-use-after-move): what a move leaves
  EXPECT_TRUE(IsOpen(p.fds[1]));

  UniqueFd& same = held;
  held = std::move(same);  // onto itself: kept, not closed
  EXPECT_EQ(held.get(), p.fds[1]);
  EXPECT_TRUE(IsOpen(p.fds[1]));
}

TEST(UniqueFdTest, ReleaseGivesItUpOpen) {
  Pipe p;
  UniqueFd write_end(p.fds[1]);
  int raw = -1;
  {
    UniqueFd fd(p.fds[0]);
    raw = fd.release();
    EXPECT_FALSE(fd.valid());
  }
  EXPECT_EQ(raw, p.fds[0]);
  EXPECT_TRUE(IsOpen(raw));
  UniqueFd again(raw);
}

TEST(UniqueFdTest, ResetClosesNowAndTellsTheError) {
  Pipe p;
  UniqueFd write_end(p.fds[1]);
  UniqueFd fd(p.fds[0]);
  EXPECT_EQ(fd.reset(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(IsOpen(p.fds[0]));
  EXPECT_EQ(fd.reset(), 0);  // nothing held any more

  // A descriptor closed behind its back: the close's errno.
  const int raw = write_end.get();
  ASSERT_EQ(::close(raw), 0);
  EXPECT_EQ(write_end.reset(), EBADF);
  EXPECT_FALSE(write_end.valid());
}

TEST(UniqueFdTest, ResetToAnotherClosesTheOld) {
  Pipe p;
  UniqueFd fd(p.fds[0]);
  fd.reset(p.fds[1]);
  EXPECT_FALSE(IsOpen(p.fds[0]));
  EXPECT_EQ(fd.get(), p.fds[1]);
  EXPECT_TRUE(IsOpen(p.fds[1]));

  fd.reset(p.fds[1]);  // the one it holds: kept open
  EXPECT_TRUE(IsOpen(p.fds[1]));
  fd.reset(-1);
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(IsOpen(p.fds[1]));
}

}  // namespace
}  // namespace base
