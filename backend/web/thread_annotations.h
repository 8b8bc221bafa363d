// Internal to the HTTP layer: lock requirements written where they hold, as
// Clang's thread-safety attributes, checked by `clang++ -Wthread-safety
// -fsyntax-only` over web/ (scripts/test.sh); they expand to nothing for
// other compilers. std::mutex carries no such attributes in libstdc++, so
// the state they guard is guarded by a Mutex of this header.
//
//   Mutex mu_;
//   size_t live_ WEB_GUARDED_BY(mu_);
//   void CloseLocked() WEB_REQUIRES(mu_);
//   { MutexLock lock(&mu_); ... }
#pragma once

#include <mutex>

#if defined(__clang__)
#define WEB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WEB_THREAD_ANNOTATION(x)
#endif

#define WEB_CAPABILITY(x) WEB_THREAD_ANNOTATION(capability(x))
#define WEB_SCOPED_CAPABILITY WEB_THREAD_ANNOTATION(scoped_lockable)
#define WEB_GUARDED_BY(x) WEB_THREAD_ANNOTATION(guarded_by(x))
#define WEB_PT_GUARDED_BY(x) WEB_THREAD_ANNOTATION(pt_guarded_by(x))
#define WEB_REQUIRES(...) WEB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define WEB_ACQUIRE(...) WEB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define WEB_RELEASE(...) WEB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define WEB_EXCLUDES(...) WEB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define WEB_NO_THREAD_SAFETY_ANALYSIS WEB_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace web::internal {

class WEB_CAPABILITY("mutex") Mutex {
 public:
  void Lock() WEB_ACQUIRE() { mu_.lock(); }
  void Unlock() WEB_RELEASE() { mu_.unlock(); }
  // For std::condition_variable_any, whose wait lets go of it and takes it
  // again before it returns.
  void lock() WEB_ACQUIRE() { mu_.lock(); }
  void unlock() WEB_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class WEB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) WEB_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() WEB_RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace web::internal
