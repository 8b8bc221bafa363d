// The limit on heavy work: requests whose memory grows with the size of what
// they handle (the listing of a large folder, a re-index and its scan) take a
// turn here first, so that however many clients ask at once only a few of
// them hold their working memory at a time. The rest wait for a turn, in no
// particular order; a wait is never refused and never times out.
//
// After a burst the freed memory would stay with the allocator's arenas
// (see ReturnFreeMemory), so when the last holder of heavy memory lets go,
// the free pages of every arena are given back to the system.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>

#include "base/thread_annotations.h"

namespace base {

class HeavyWorkGate {
 public:
  // A turn of the gate. While it is held, at most `turns - 1` other turns
  // run; EndTurn lets the next one start while this one still holds memory
  // it built (a reply being sent from it), counted until it is destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // Ends the turn if it is still running and lets go of its memory.
    ~Turn();

    // Lets the next waiting turn start; the memory stays counted. Once only.
    void EndTurn();

   private:
    friend class HeavyWorkGate;
    Turn(HeavyWorkGate* gate, bool running) : gate_(gate), running_(running) {}

    HeavyWorkGate* gate_;  // null once moved from
    bool running_ = true;
  };

  // `turns` (at least 1) run at once; `on_idle` runs, with no lock held, each
  // time the last turn in being has been destroyed.
  HeavyWorkGate(size_t turns, std::function<void()> on_idle);
  HeavyWorkGate(const HeavyWorkGate&) = delete;
  HeavyWorkGate& operator=(const HeavyWorkGate&) = delete;

  // The process-wide gate: kHeavyTurns turns, the allocator's free pages
  // given back when idle. Never destroyed.
  static HeavyWorkGate& Global();

  // Blocks until a turn is free and takes it.
  Turn Enter();
  // A turn already ended, taken without waiting: counts the memory of work
  // that a turn started and that goes on after it (a background pipeline),
  // so that the idle hook waits for it as well.
  Turn Hold();

  // Turns running now, and turns in being (running or ended, not destroyed).
  size_t Running() const;
  size_t Holding() const;

 private:
  void FinishTurn();
  void Release();

  const size_t turns_;
  const std::function<void()> on_idle_;
  mutable Mutex mu_;
  std::condition_variable_any turn_free_;
  size_t running_ DS_GUARDED_BY(mu_) = 0;
  size_t holding_ DS_GUARDED_BY(mu_) = 0;
};

// Turns of the global gate: a few, so that the heavy work of one burst keeps
// the machine's CPUs busy while its working sets stay a few times one
// request's.
inline constexpr size_t kHeavyTurns = 4;

// Gives the free pages of every arena back to the system (malloc_trim(0)).
// The arenas are glibc's default: on a 64-bit system up to 8 per CPU, made
// as threads contend, so with 128 serving threads on 8 CPUs up to 64 arenas
// each keep what was freed in them; capping them (M_ARENA_MAX) gave nothing
// measurable once heavy work takes turns and this runs after it.
void ReturnFreeMemory();

}  // namespace base
