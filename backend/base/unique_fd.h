// The one owner of a file descriptor in the process: every descriptor the
// code opens is held by a UniqueFd from the call that made it, so that no
// path out of a function leaves it open and no close is written by hand.
#pragma once

namespace base {

// An open descriptor, closed when this goes. Move-only; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  // Closes what this holds, then takes over what `other` holds.
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller.
  int release();
  // Closes now; the close's errno, 0 on success (or when nothing was open).
  int reset();
  // Closes what this holds and holds `fd` instead.
  void reset(int fd);

 private:
  int fd_ = -1;
};

}  // namespace base
