// A cancellation context for request-scoped work. Copies share one state, so a
// worker holding a copy sees the cancellation made through any other copy.
// Children (WithCancel, WithTimeout, WithDeadline) end when their parent ends
// or by their own cancel or deadline; ending a child never touches the parent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/status.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = uint64_t;

  // A root context: it ends only through Cancel().
  Context();

  // Children of this context.
  Context WithCancel() const;
  // Ends at the deadline (or the parent's, when that comes first).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const;

  // Ends this context and its children with "context canceled". Ending an
  // ended context does nothing: the first cause stays.
  void Cancel() const;
  bool IsCancelled() const;
  // Ok while running; CancelledError("context canceled") or
  // DeadlineError("context deadline exceeded") once ended (a child ended by
  // its parent carries the parent's cause).
  Status Err() const;
  // The effective deadline, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends (true) or the timeout passes (false).
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs fn once when the context ends, on the thread that ends it (the
  // caller's own thread when it has already ended, in which case 0 is
  // returned). Callbacks must be short and must not wait for this context.
  CallbackId OnCancel(std::function<void()> fn) const;
  // Drops a callback that has not run yet; unknown ids are ignored.
  void RemoveOnCancel(CallbackId id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace base
