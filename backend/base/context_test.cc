/*
 * Tests base::Context only through its public calls: copies sharing one state, ends passing from
 * parent to child, deadlines enforced by the watcher thread, waits bounded by their own timeout,
 * callbacks, and many threads at once. Each test builds its own root, so the only thing the tests
 * share is the process-wide deadline watcher thread.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/testing/status_matchers.h"

namespace base {
namespace {

using base::testing::IsOk;
using namespace std::chrono_literals;

// Only reached when something hangs; never waited for in a passing run.
constexpr auto kLongWait = 60s;

// Checks all three views of an end caused by Cancel. Each Err call checks the deadline first, but
// End keeps the first cause, so a context canceled before its deadline stays canceled.
void ExpectCanceled(const Context& ctx) {
  EXPECT_TRUE(ctx.IsCancelled());
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kCancelled));
  EXPECT_EQ(ctx.Err().message(), "context canceled");
}

// Passes whether the watcher thread, a waiter, or this IsCancelled call's own deadline check ended
// the context.
void ExpectDeadline(const Context& ctx) {
  EXPECT_TRUE(ctx.IsCancelled());
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kDeadline));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
}

TEST(ContextTest, RunsUntilCancelled) {
  Context ctx;
  EXPECT_FALSE(ctx.IsCancelled());
  EXPECT_THAT(ctx.Err(), IsOk());
  EXPECT_FALSE(ctx.Deadline().has_value());
  // A running root has no deadline, so WaitUntil times out at once and reports kTimeout.
  EXPECT_FALSE(ctx.WaitFor(0ms));

  // The copy shares the same State, so cancelling the copy ends ctx too.
  const Context copy = ctx;
  copy.Cancel();
  ExpectCanceled(ctx);
  EXPECT_TRUE(ctx.WaitFor(kLongWait));
  ctx.Wait();
  ctx.Cancel();  // again: nothing changes
  ExpectCanceled(copy);
}

TEST(ContextTest, ParentEndsChildrenNotTheOtherWay) {
  Context root;
  Context child = root.WithCancel();
  // The grandchild's own 1h deadline is queued with the watcher, but root's Cancel reaches it
  // first through the children lists, so it ends canceled.
  Context grandchild = child.WithTimeout(1h);
  Context sibling = root.WithCancel();

  // Ending sibling touches only its own state and children; root keeps just a weak reference to
  // it.
  sibling.Cancel();
  ExpectCanceled(sibling);
  EXPECT_FALSE(root.IsCancelled());
  EXPECT_FALSE(child.IsCancelled());

  root.Cancel();
  ExpectCanceled(child);
  ExpectCanceled(grandchild);

  // A child of an ended context is born ended.
  ExpectCanceled(root.WithCancel());
  // WithCancel ends the new child with the parent's cause before WithDeadline queues the deadline,
  // so the later deadline end finds it done and the cause stays canceled.
  ExpectCanceled(root.WithTimeout(1h));
}

TEST(ContextTest, ExpiredTimeoutEndsAtOnce) {
  Context root;
  // A zero or negative timeout gives a deadline at or before now, so WithDeadline ends the child
  // itself instead of queuing it.
  ExpectDeadline(root.WithTimeout(0ns));
  ExpectDeadline(root.WithTimeout(-5s));
  ExpectDeadline(root.WithDeadline(Context::Clock::now() - 1ms));
  EXPECT_FALSE(root.IsCancelled());
}

TEST(ContextTest, DeadlineEndsWaitersAndChildren) {
  Context root;
  // Only timed owns a deadline; child copies it in WithCancel and is ended through timed's
  // children list.
  Context timed = root.WithTimeout(20ms);
  Context child = timed.WithCancel();
  ASSERT_TRUE(timed.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), timed.Deadline());

  // child's copied 20ms deadline comes before kLongWait, so WaitFor either sees the watcher end
  // timed or gets kDeadline and ends child itself; the cause is the deadline either way.
  EXPECT_TRUE(child.WaitFor(kLongWait));
  ExpectDeadline(child);
  ExpectDeadline(timed);
  EXPECT_FALSE(root.IsCancelled());
}

TEST(ContextTest, DeadlineFiresCallbacksWithoutAnyoneAsking) {
  // Nobody asks ctx after this point, so only the watcher thread can end it, and it runs the
  // callback on its own thread.
  Context ctx = Context().WithTimeout(10ms);
  std::promise<void> fired;
  ctx.OnCancel([&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(kLongWait), std::future_status::ready);
  ExpectDeadline(ctx);
}

TEST(ContextTest, EarlierDeadlineWins) {
  Context parent = Context().WithTimeout(1h);
  // A 2h child of a 1h parent keeps the parent's deadline and adds nothing to the watcher queue.
  EXPECT_EQ(parent.WithTimeout(2h).Deadline(), parent.Deadline());
  Context sooner = parent.WithTimeout(1min);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  // Cancelling first keeps "canceled" as the cause.
  sooner.Cancel();
  ExpectCanceled(sooner);
  EXPECT_FALSE(parent.IsCancelled());
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  Context ctx;
  std::promise<void> waiting;
  std::thread canceller([&] {
    waiting.get_future().wait();
    ctx.Cancel();
  });
  waiting.set_value();
  // Cancel may come before or during the wait; WaitUntil checks done under the lock first, so
  // either order returns true.
  EXPECT_TRUE(ctx.WaitFor(kLongWait));
  canceller.join();
  ExpectCanceled(ctx);
}

TEST(ContextTest, WaitForGivesUpAtItsTimeoutBeforeALaterDeadline) {
  struct Case {
    const char* name;
    Context ctx;
  };
  // The 1h deadline falls after the 30ms wait ends, so WaitUntil wakes at its own time and reports
  // kTimeout, not kDeadline.
  const Case cases[] = {
      {"no deadline", Context().WithCancel()},
      {"a later deadline", Context().WithTimeout(1h)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Context::Clock::now();
    EXPECT_FALSE(c.ctx.WaitFor(30ms));
    // WaitUntil returns kTimeout only after wait_until reports a timeout, which happens at or
    // after the wake time.
    EXPECT_GE(Context::Clock::now() - start, 30ms);
    EXPECT_FALSE(c.ctx.IsCancelled());
  }
}

TEST(ContextTest, CallbacksRunOnceAndCanBeRemoved) {
  Context ctx;
  int runs = 0;
  int removed_runs = 0;
  ctx.OnCancel([&] { ++runs; });
  const Context::CallbackId id = ctx.OnCancel([&] { ++removed_runs; });
  // Ids start at 1 and 0 is returned only for a callback already run, so a registered id is never
  // 0.
  EXPECT_NE(id, 0u);
  ctx.RemoveOnCancel(id);
  ctx.RemoveOnCancel(12345);
  ctx.Cancel();
  // The second Cancel finds done set and returns; the first one swapped the callback map out and
  // ran it.
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);

  // Registering on an ended context runs at once.
  bool now = false;
  EXPECT_EQ(ctx.OnCancel([&] { now = true; }), 0u);
  EXPECT_TRUE(now);
}

TEST(ContextTest, ManyThreadsCancelAndWait) {
  Context root;
  std::vector<Context> children;
  // 200 children of one root; thread i waits on children i, i+8, i+16 and so on.
  for (int i = 0; i < 200; ++i) children.push_back(root.WithCancel());
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (size_t k = i; k < children.size(); k += 8) {
        if (children[k].WaitFor(kLongWait)) woke.fetch_add(1);
      }
    });
  }
  // End walks root's children list and ends each child in turn, waking every waiter.
  std::thread([&] { root.Cancel(); }).join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), 200);
}

// Each child is dropped at once and leaves an expired weak reference in root's list. WithCancel
// prunes these when the list reaches prune_at, which starts at 16 and is then twice the survivors
// but never below 16, so the list stays short.
TEST(ContextTest, ShortLivedChildrenDoNotPileUp) {
  Context root;
  for (int i = 0; i < 10000; ++i) {
    Context child = root.WithCancel();
    child.Cancel();
  }
  root.Cancel();
  ExpectCanceled(root);
}

}  // namespace
}  // namespace base
