/*
 * Exercises Tracker's running count, WaitIdle with and without a timeout, workers that start
 * workers, release of captures, logging of escaping exceptions, and the global instance. Gate
 * keeps workers blocked until the test opens it, so counts can be checked while the workers are
 * known to be running.
 */
#include "base/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/testing/fd_capture.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Generous: only reached when a worker hangs, never waited for otherwise.
constexpr auto kLongWait = 60s;

// Holds workers until opened.
class Gate {
 public:
  // open_ is set under the lock before notifying, so a worker that checks it concurrently cannot
  // miss the wake-up.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate lets a worker that arrives after Open pass straight through, and it absorbs
    // spurious wake-ups.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(TrackerTest, CountsWorkersUntilAllFinish) {
  constexpr int kWorkers = 64;
  Tracker tracker;
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < kWorkers; ++i) {
    tracker.Start("worker", [&] {
      gate.Pass();
      done.fetch_add(1);
    });
  }
  // The count is exact here because Start counts each worker before spawning it and all 64 are
  // held at the gate.
  EXPECT_EQ(tracker.Running(), kWorkers);
  // A zero timeout returns false at once while any worker still runs.
  EXPECT_FALSE(tracker.WaitIdle(0ms));
  gate.Open();
  ASSERT_TRUE(tracker.WaitIdle(kLongWait));
  EXPECT_EQ(done.load(), kWorkers);
  EXPECT_EQ(tracker.Running(), 0);
}

TEST(TrackerTest, IdleTrackerReturnsAtOnce) {
  Tracker tracker;
  EXPECT_EQ(tracker.Running(), 0);
  EXPECT_TRUE(tracker.WaitIdle(0ms));
}

TEST(TrackerTest, WaitIdleGivesUpAtItsTimeout) {
  Tracker tracker;
  Gate gate;
  tracker.Start("held", [&] { gate.Pass(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tracker.WaitIdle(30ms));
  // WaitIdle must actually wait out the full timeout before it reports failure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(tracker.Running(), 1);
  gate.Open();
  ASSERT_TRUE(tracker.WaitIdle(kLongWait));
}

TEST(TrackerTest, WorkersMayStartWorkers) {
  Tracker tracker;
  std::atomic<int> done{0};
  tracker.Start("parent", [&] {
    // Each child is counted inside the parent's run, before the parent finishes. The count
    // therefore never drops to zero in between, and WaitIdle covers the children too.
    for (int i = 0; i < 10; ++i) tracker.Start("child", [&] { done.fetch_add(1); });
  });
  ASSERT_TRUE(tracker.WaitIdle(kLongWait));
  EXPECT_EQ(done.load(), 10);
}

TEST(TrackerTest, CapturesAreReleasedBeforeIdle) {
  Tracker tracker;
  auto handle = std::make_shared<int>(7);
  std::weak_ptr<int> watch = handle;
  tracker.Start("holder", [handle = std::move(handle)] { EXPECT_EQ(*handle, 7); });
  ASSERT_TRUE(tracker.WaitIdle(kLongWait));
  // The weak_ptr expires only when the lambda holding the shared_ptr is destroyed. The worker does
  // that before Finish, so it holds once WaitIdle returns.
  EXPECT_TRUE(watch.expired());
}

TEST(TrackerTest, EscapingExceptionsAreLogged) {
  Tracker tracker;
  const std::string err = testing::CaptureFd(STDERR_FILENO, [&] {
    // runtime_error reaches the std::exception branch with its what() text. A thrown int reaches
    // the catch-all branch.
    tracker.Start("MergeTask", [] { throw std::runtime_error("disk gone"); });
    tracker.Start("Odd", [] { throw 42; });
    ASSERT_TRUE(tracker.WaitIdle(kLongWait));
  });
  EXPECT_THAT(err,
              HasSubstr("Tracker: worker \"MergeTask\" failed with an exception: disk gone\n"));
  EXPECT_THAT(err, HasSubstr("Tracker: worker \"Odd\" failed with an unknown exception\n"));
  EXPECT_EQ(tracker.Running(), 0);

  // The tracker goes on working after a failed worker.
  std::atomic<bool> ran{false};
  tracker.Start("after", [&] { ran = true; });
  ASSERT_TRUE(tracker.WaitIdle(kLongWait));
  EXPECT_TRUE(ran.load());
}

TEST(TrackerTest, GlobalIsOneInstance) {
  EXPECT_EQ(&Tracker::Global(), &Tracker::Global());
  std::atomic<bool> ran{false};
  Tracker::Global().Start("global", [&] { ran = true; });
  ASSERT_TRUE(Tracker::Global().WaitIdle(kLongWait));
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace base
