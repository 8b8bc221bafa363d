// The registration lock: serialises the changes of where repositories lie
// (registration, a change of root) and an add that records its source in
// place, so that two of them never both pass the overlap check
// (findCandidateOverlap, repository/repo_overlap.h) on a registry that the
// other is about to change.
//
// Lock order: the registration lock is the first of the process's order. It
// is taken before any catalogue lock (records/catalogue_lock.h), never while
// one is held, and never twice by one thread.
#pragma once

#include "base/thread_annotations.h"

namespace repository {

class DS_CAPABILITY("registration lock") RegistrationLock {
 public:
  void Lock() DS_ACQUIRE() { mu_.Lock(); }
  void Unlock() DS_RELEASE() { mu_.Unlock(); }

 private:
  base::Mutex mu_;
};

// Holds the registration lock from its construction until Release() or its
// end, whichever comes first.
class DS_SCOPED_CAPABILITY RegistrationHold {
 public:
  explicit RegistrationHold(RegistrationLock& lock) DS_ACQUIRE(lock) : lock_(&lock) {
    lock_->Lock();
  }
  ~RegistrationHold() DS_RELEASE() {
    if (held_) lock_->Unlock();
  }
  RegistrationHold(const RegistrationHold&) = delete;
  RegistrationHold& operator=(const RegistrationHold&) = delete;

  // Lets the lock go before the end of the scope when it is still held.
  // The analysis counts the lock held to the end of the scope all the same:
  // a release on some paths only is beyond what it follows, and counting a
  // lock held longer than it is errs on the safe side.
  void Release() DS_NO_THREAD_SAFETY_ANALYSIS {
    if (!held_) return;
    held_ = false;
    lock_->Unlock();
  }

 private:
  RegistrationLock* const lock_;
  bool held_ = true;
};

}  // namespace repository
