// One shared value that many threads read and now and then replace whole: a
// reader takes the pointer under a short lock and uses the value outside it,
// a writer swaps in a new one. The value replaced is released outside the
// lock, by whoever held it last.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace base {

template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<T> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

  void Set(std::shared_ptr<T> value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      value_.swap(value);
    }
    // `value` now holds the one replaced and lets it go here.
  }

 private:
  std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace base
