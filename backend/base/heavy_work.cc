#include "base/heavy_work.h"

#include <malloc.h>

#include <utility>

namespace base {

HeavyWorkGate::Turn::Turn(Turn&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), running_(other.running_) {}

HeavyWorkGate::Turn::~Turn() {
  if (gate_ == nullptr) return;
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
  std::unique_lock<std::mutex> lock(mu_);
  turn_free_.wait(lock, [this] { return running_ < turns_; });
  ++running_;
  ++holding_;
  return Turn(this, /*running=*/true);
}

HeavyWorkGate::Turn HeavyWorkGate::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  ++holding_;
  return Turn(this, /*running=*/false);
}

size_t HeavyWorkGate::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

size_t HeavyWorkGate::Holding() const {
  std::lock_guard<std::mutex> lock(mu_);
  return holding_;
}

void HeavyWorkGate::FinishTurn() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
  }
  turn_free_.notify_one();
}

void HeavyWorkGate::Release() {
  bool idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle = --holding_ == 0;
  }
  if (idle && on_idle_) on_idle_();
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace base
