#include "base/heavy_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace {

// Clients at once against a gate of a few turns, in bounded rounds: however
// many ask, no more than the turns run together, every one gets its turn and
// the idle hook runs once the last has let go.
TEST(HeavyWorkGateTest, RunsAtMostItsTurnsAndLetsEveryClientThrough) {
  constexpr size_t kTurns = 3;
  constexpr int kClients = 32;
  constexpr int kRounds = 20;
  std::atomic<int> idle_calls{0};
  HeavyWorkGate gate(kTurns, [&] { idle_calls.fetch_add(1); });
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> served{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        HeavyWorkGate::Turn turn = gate.Enter();
        const int now = inside.fetch_add(1) + 1;
        int seen = most_inside.load();
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        EXPECT_LE(gate.Running(), kTurns);
        std::this_thread::yield();
        inside.fetch_sub(1);
        served.fetch_add(1);
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(gate.Running(), 0u);
    EXPECT_EQ(gate.Holding(), 0u);
  }
  EXPECT_EQ(served.load(), kClients * kRounds);
  EXPECT_LE(most_inside.load(), static_cast<int>(kTurns));
  EXPECT_GE(idle_calls.load(), kRounds);
}

// A turn ended early frees its place for the next one, but its memory stays
// counted (and the idle hook waits) until it is destroyed, as does a hold's;
// a moved-from turn counts nothing.
TEST(HeavyWorkGateTest, EndedTurnFreesItsPlaceButHoldsItsMemoryUntilDestroyed) {
  int idle_calls = 0;
  HeavyWorkGate gate(1, [&] { ++idle_calls; });
  std::optional<HeavyWorkGate::Turn> first(gate.Enter());
  EXPECT_EQ(gate.Running(), 1u);
  first->EndTurn();
  first->EndTurn();  // once only: the second call changes nothing
  EXPECT_EQ(gate.Running(), 0u);
  EXPECT_EQ(gate.Holding(), 1u);

  std::optional<HeavyWorkGate::Turn> second(gate.Enter());  // does not wait
  EXPECT_EQ(gate.Running(), 1u);
  EXPECT_EQ(gate.Holding(), 2u);
  HeavyWorkGate::Turn moved(std::move(*second));
  second.reset();
  EXPECT_EQ(gate.Holding(), 2u);
  EXPECT_EQ(idle_calls, 0);

  first.reset();
  EXPECT_EQ(idle_calls, 0);
  EXPECT_EQ(gate.Holding(), 1u);
  // A hold is taken while every turn runs, and keeps the hook waiting.
  std::optional<HeavyWorkGate::Turn> hold(gate.Hold());
  EXPECT_EQ(gate.Running(), 1u);
  EXPECT_EQ(gate.Holding(), 2u);
  { HeavyWorkGate::Turn last = std::move(moved); }
  EXPECT_EQ(gate.Running(), 0u);
  EXPECT_EQ(gate.Holding(), 1u);
  EXPECT_EQ(idle_calls, 0);
  hold.reset();
  EXPECT_EQ(gate.Holding(), 0u);
  EXPECT_EQ(idle_calls, 1);
}

// A client that finds every turn taken waits, not refused, until one ends.
TEST(HeavyWorkGateTest, WaiterGetsTheTurnOnceItIsFree) {
  HeavyWorkGate gate(1, nullptr);
  std::optional<HeavyWorkGate::Turn> held(gate.Enter());
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    HeavyWorkGate::Turn turn = gate.Enter();
    entered = true;
  });
  EXPECT_FALSE(entered.load());
  held.reset();
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(gate.Holding(), 0u);
}

}  // namespace
}  // namespace base
