/*
 * Two counts share one mutex: running_ limits how many turns run at once, and holding_ counts
 * turns not yet destroyed. A Turn calls FinishTurn when it stops running and Release when
 * destroyed, in that order, so the idle hook waits for the last holder.
 */
#include "base/heavy_work.h"

#include <malloc.h>

#include <utility>

namespace base {

HeavyWorkGate::Turn::Turn(Turn&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), running_(other.running_) {}

HeavyWorkGate::Turn::~Turn() {
  if (gate_ == nullptr) return;
  // A turn destroyed while still running frees its running place first, then its hold.
  EndTurn();
  gate_->Release();
}

void HeavyWorkGate::Turn::EndTurn() {
  if (gate_ == nullptr || !running_) return;
  running_ = false;
  gate_->FinishTurn();
}

HeavyWorkGate::HeavyWorkGate(size_t turns, std::function<void()> on_idle)
    : turns_(turns < 1 ? 1 : turns), on_idle_(std::move(on_idle)) {}

HeavyWorkGate& HeavyWorkGate::Global() {
  static HeavyWorkGate* gate = new HeavyWorkGate(kHeavyTurns, ReturnFreeMemory);
  return *gate;
}

HeavyWorkGate::Turn HeavyWorkGate::Enter() {
  MutexLock lock(&mu_);
  while (running_ >= turns_) turn_free_.wait(mu_);
  ++running_;
  ++holding_;
  return Turn(this, /*running=*/true);
}

HeavyWorkGate::Turn HeavyWorkGate::Hold() {
  MutexLock lock(&mu_);
  ++holding_;
  return Turn(this, /*running=*/false);
}

size_t HeavyWorkGate::Running() const {
  MutexLock lock(&mu_);
  return running_;
}

size_t HeavyWorkGate::Holding() const {
  MutexLock lock(&mu_);
  return holding_;
}

void HeavyWorkGate::FinishTurn() {
  {
    MutexLock lock(&mu_);
    --running_;
  }
  // Notifying after unlocking lets the woken waiter take mu_ without blocking on it.
  turn_free_.notify_one();
}

void HeavyWorkGate::Release() {
  bool idle;
  {
    MutexLock lock(&mu_);
    // on_idle_ runs outside the lock, each time holding_ drops to 0.
    idle = --holding_ == 0;
  }
  if (idle && on_idle_) on_idle_();
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace base
