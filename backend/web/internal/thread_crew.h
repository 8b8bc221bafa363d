// The threads of one reader (connection_reader.h) and their spares. A few
// serve and the others wait as spares; a thread busy with one event for long
// (a handler that waits on a lock or a slow disk, say) has a spare called in
// to take its place, and becomes a spare itself once it is done.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/thread_annotations.h"
#include "web/internal/worker_thread.h"

namespace web::internal {

class ThreadCrew {
 public:
  // What the watchdog knows of one thread.
  struct Member {
    // Since when the thread has been busy with one event (nanoseconds of
    // the steady clock), 0 while it waits.
    std::atomic<int64_t> busy_since{0};
    // A spare was called in for it: it becomes a spare once it is done.
    std::atomic<bool> replaced{false};
  };

  ThreadCrew() = default;
  ThreadCrew(const ThreadCrew&) = delete;
  ThreadCrew& operator=(const ThreadCrew&) = delete;

  // Starts `count` threads each running `serve` with its member, the first
  // `serving` at once and the others once called in as spares.
  void Start(size_t count, size_t serving, std::function<void(Member*)> serve);
  void Join();
  // Calls in a spare for every thread that has been busy with one event
  // since `stuck_before` or earlier; true when any thread was busy.
  bool ReplaceStuck(std::chrono::steady_clock::time_point stuck_before);
  // On a thread of this crew that is about to wait long: a spare takes its
  // place now. On any other thread, nothing.
  void StandAside();
  // The serving is over: the spares end.
  void End();

  // Around one event of a serving thread. EndEvent is false when the thread
  // is to end (it became a spare and the crew ended meanwhile).
  static void BeginEvent(Member* me) {
    me->busy_since.store(
        std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()).count(),
        std::memory_order_relaxed);
  }
  bool EndEvent(Member* me) {
    me->busy_since.store(0, std::memory_order_relaxed);
    // A spare has taken this thread's place meanwhile: it is a spare now.
    return !me->replaced.exchange(false) || WaitAsSpare();
  }

 private:
  // The crew whose thread runs this and that thread's member; null on any
  // other thread. A thread may serve another reader's connection (one it
  // accepted), so StandAside looks at both.
  static thread_local const ThreadCrew* current_crew_;
  static thread_local Member* current_;

  void CallSpare();
  // Waits until a spare is wanted (true) or the crew has ended (false).
  bool WaitAsSpare();

  std::vector<std::unique_ptr<Member>> members_;  // fixed once started
  std::vector<std::unique_ptr<WorkerThread>> threads_;
  base::Mutex spare_mu_;
  std::condition_variable_any spare_wanted_;
  size_t spare_calls_ DS_GUARDED_BY(spare_mu_) = 0;  // spares wanted and not yet come
  bool spares_end_ DS_GUARDED_BY(spare_mu_) = false;
};

}  // namespace web::internal
