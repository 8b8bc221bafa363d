// A few spare things of one kind (receive buffers, large bodies' room, pipes),
// kept by one thread for any other to take. What is costly to make again is
// kept: pages touched once (each first touch of a page is a trip to the
// hypervisor on a virtual machine, and a thread's heap keeps what it frees for
// that thread alone), or a pipe's four system calls. The last given is taken
// first, its pages the likeliest to be in a cache.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace web::internal {

template <typename T>
class Pool {
 public:
  // Keeps up to `most` things.
  explicit Pool(size_t most) : most_(most) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The last kept thing for which fits(thing) holds, no longer kept;
  // nullopt when none does.
  template <typename Fits>
  std::optional<T> Take(Fits fits) {
    base::MutexLock lock(&mu_);
    for (size_t i = kept_.size(); i > 0; --i) {
      if (!fits(kept_[i - 1])) continue;
      T thing = std::move(kept_[i - 1]);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      return thing;
    }
    return std::nullopt;
  }
  std::optional<T> Take() {
    return Take([](const T&) { return true; });
  }

  // Keeps `thing`; false (and it is dropped) when `most` are kept.
  bool Give(T thing) {
    base::MutexLock lock(&mu_);
    if (kept_.size() >= most_) return false;
    kept_.push_back(std::move(thing));
    return true;
  }

  // Whether a kept thing fits.
  template <typename Fits>
  bool Holds(Fits fits) {
    base::MutexLock lock(&mu_);
    for (const T& thing : kept_) {
      if (fits(thing)) return true;
    }
    return false;
  }

 private:
  const size_t most_;
  base::Mutex mu_;
  std::vector<T> kept_ DS_GUARDED_BY(mu_);
};

}  // namespace web::internal
