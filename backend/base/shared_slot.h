// One shared value that many threads read and now and then replace whole: a
// reader takes the pointer under a short lock and uses the value outside it,
// a writer swaps in a new one. The value replaced is released outside the
// lock, by whoever held it last.
#pragma once

#include <memory>
#include <utility>

#include "base/thread_annotations.h"

namespace base {

template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<T> Get() {
    MutexLock lock(&mu_);
    return value_;
  }

  void Set(std::shared_ptr<T> value) {
    {
      MutexLock lock(&mu_);
      value_.swap(value);
    }
    // `value` now holds the one replaced and lets it go here.
  }

 private:
  Mutex mu_;
  std::shared_ptr<T> value_ DS_GUARDED_BY(mu_);
};

}  // namespace base
