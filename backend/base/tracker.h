// The background-work tracker: every worker that outlives a request is started
// here, on a thread of its own, so the number of running workers is known and
// tests (and shutdown) can wait until all have finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>

#include "base/thread_annotations.h"

namespace base {

class Tracker {
 public:
  Tracker() = default;
  // Waits for the workers still running; a tracker must outlive its workers.
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The process-wide tracker, never destroyed.
  static Tracker& Global();

  // Runs fn on a new detached thread and counts it as running until fn has
  // returned and been destroyed (so whatever it captured is released by
  // then). An exception escaping fn is caught and logged with the worker's
  // name; when no thread can be created the failure is logged and fn is not
  // run. The lines the calling thread's log capture holds are written first.
  void Start(std::string name, std::function<void()> fn);

  // Blocks until no worker runs (true) or the timeout has passed (false).
  bool WaitIdle(std::chrono::milliseconds timeout);
  // The number of workers started and not yet finished.
  int Running() const;

 private:
  void Finish();

  mutable Mutex mu_;
  std::condition_variable_any idle_;
  int running_ DS_GUARDED_BY(mu_) = 0;
};

}  // namespace base
