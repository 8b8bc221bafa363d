// Lock requirements written where they hold, as Clang's thread-safety
// attributes, checked by `clang++ -Wthread-safety -fsyntax-only` over
// backend/ (scripts/thread_safety.sh); they expand to nothing for other
// compilers. std::mutex carries no such attributes in libstdc++, so
// the state they guard is guarded by a Mutex of this header.
//
//   Mutex mu_;
//   size_t live_ DS_GUARDED_BY(mu_);
//   void CloseLocked() DS_REQUIRES(mu_);
//   { MutexLock lock(&mu_); ... }
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define DS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DS_THREAD_ANNOTATION(x)
#endif

#define DS_CAPABILITY(x) DS_THREAD_ANNOTATION(capability(x))
#define DS_SCOPED_CAPABILITY DS_THREAD_ANNOTATION(scoped_lockable)
#define DS_GUARDED_BY(x) DS_THREAD_ANNOTATION(guarded_by(x))
#define DS_PT_GUARDED_BY(x) DS_THREAD_ANNOTATION(pt_guarded_by(x))
#define DS_REQUIRES(...) DS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define DS_ACQUIRE(...) DS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define DS_RELEASE(...) DS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define DS_EXCLUDES(...) DS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define DS_ACQUIRED_BEFORE(...) DS_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define DS_ACQUIRED_AFTER(...) DS_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define DS_ASSERT_CAPABILITY(x) DS_THREAD_ANNOTATION(assert_capability(x))
#define DS_RETURN_CAPABILITY(x) DS_THREAD_ANNOTATION(lock_returned(x))
#define DS_NO_THREAD_SAFETY_ANALYSIS DS_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class DS_CAPABILITY("mutex") Mutex {
 public:
  void Lock() DS_ACQUIRE() { mu_.lock(); }
  void Unlock() DS_RELEASE() { mu_.unlock(); }
  // For std::condition_variable_any, whose wait lets go of it and takes it
  // again before it returns.
  void lock() DS_ACQUIRE() { mu_.lock(); }
  void unlock() DS_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// A reader-writer lock: many readers at once, or one writer.
class DS_CAPABILITY("shared mutex") SharedMutex {
 public:
  void Lock() DS_ACQUIRE() { mu_.lock(); }
  void Unlock() DS_RELEASE() { mu_.unlock(); }
  void LockShared() DS_THREAD_ANNOTATION(acquire_shared_capability()) { mu_.lock_shared(); }
  void UnlockShared() DS_THREAD_ANNOTATION(release_shared_capability()) { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex as a reader for its scope.
class DS_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex* mu) DS_THREAD_ANNOTATION(acquire_shared_capability(mu))
      : mu_(mu) {
    mu_->LockShared();
  }
  ~ReaderMutexLock() DS_RELEASE() { mu_->UnlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds a SharedMutex as its one writer for its scope.
class DS_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex* mu) DS_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterMutexLock() DS_RELEASE() { mu_->Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds a Mutex for its scope.
class DS_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) DS_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() DS_RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace base
