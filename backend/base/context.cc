#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace base {

struct Context::State {
  Mutex mu;
  std::condition_variable_any ended;
  bool done DS_GUARDED_BY(mu) = false;
  Status err DS_GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline DS_GUARDED_BY(mu);
  std::vector<std::weak_ptr<State>> children DS_GUARDED_BY(mu);
  size_t prune_at DS_GUARDED_BY(mu) = 16;  // children count at which gone children are dropped
  std::map<CallbackId, std::function<void()>> callbacks DS_GUARDED_BY(mu);
  CallbackId next_id DS_GUARDED_BY(mu) = 1;
};

namespace {

using State = Context::State;
using Clock = Context::Clock;

Status CanceledStatus() { return CancelledError("context canceled"); }
Status DeadlineStatus() { return DeadlineError("context deadline exceeded"); }

// Ends the state and, after it, its children. Callbacks run outside the lock.
void End(const std::shared_ptr<State>& state, const Status& cause) {
  std::map<Context::CallbackId, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  {
    MutexLock lock(&state->mu);
    if (state->done) return;
    state->done = true;
    state->err = cause;
    callbacks.swap(state->callbacks);
    children.swap(state->children);
    state->ended.notify_all();
  }
  for (auto& [id, fn] : callbacks) fn();
  for (const auto& weak : children) {
    if (auto child = weak.lock()) End(child, cause);
  }
}

// Gives a state that no other thread can reach yet its first deadline.
// Analysis off: no other thread can hold its lock, so none is taken.
void SetUnsharedDeadline(State& fresh,
                         std::optional<Clock::time_point> deadline) DS_NO_THREAD_SAFETY_ANALYSIS {
  fresh.deadline = deadline;
}

// Ends the state when its deadline has passed; the caller holds no lock.
void CheckDeadline(const std::shared_ptr<State>& state) {
  bool expired;
  {
    MutexLock lock(&state->mu);
    expired = !state->done && state->deadline && Clock::now() >= *state->deadline;
  }
  if (expired) End(state, DeadlineStatus());
}

// What a wait for a state's end, bounded by a time, came to.
enum class WaitEnd {
  kEnded,     // the state ended
  kTimeout,   // the time came first
  kDeadline,  // the state's own deadline came first; the waiter ends it
};

WaitEnd WaitUntil(State& state, Clock::time_point until) {
  MutexLock lock(&state.mu);
  while (!state.done) {
    const bool deadline_first = state.deadline && *state.deadline <= until;
    const auto wake = deadline_first ? *state.deadline : until;
    if (state.ended.wait_until(state.mu, wake) == std::cv_status::timeout && !state.done) {
      return deadline_first ? WaitEnd::kDeadline : WaitEnd::kTimeout;
    }
  }
  return WaitEnd::kEnded;
}

// One thread ends contexts whose deadline has come, so OnCancel callbacks and
// waiters see a deadline even when nobody asks the context. It only holds weak
// references: a context dropped early costs nothing but its queue entry.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* watcher = new DeadlineWatcher();
    return *watcher;
  }

  void Add(Clock::time_point deadline, std::weak_ptr<State> state) {
    MutexLock lock(&mu_);
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    const bool earliest = queue_.empty() || deadline < queue_.begin()->first;
    queue_.emplace(deadline, std::move(state));
    if (earliest) wake_.notify_one();
  }

 private:
  void Loop() {
    while (true) {
      if (auto state = TakeDue().lock()) End(state, DeadlineStatus());
    }
  }

  // Waits until the earliest deadline in the queue has come and takes its
  // entry out.
  std::weak_ptr<State> TakeDue() {
    MutexLock lock(&mu_);
    while (true) {
      if (queue_.empty()) {
        wake_.wait(mu_);
        continue;
      }
      const auto first = queue_.begin();
      if (Clock::now() < first->first) {
        wake_.wait_until(mu_, first->first);
        continue;
      }
      std::weak_ptr<State> due = std::move(first->second);
      queue_.erase(first);
      return due;
    }
  }

  Mutex mu_;
  std::condition_variable_any wake_;
  std::multimap<Clock::time_point, std::weak_ptr<State>> queue_ DS_GUARDED_BY(mu_);
  bool started_ DS_GUARDED_BY(mu_) = false;
};

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  std::optional<Status> inherited;
  {
    MutexLock lock(&state_->mu);
    SetUnsharedDeadline(*child, state_->deadline);
    if (state_->done) {
      inherited = state_->err;
    } else {
      auto& children = state_->children;
      if (children.size() >= state_->prune_at) {
        std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        state_->prune_at = std::max<size_t>(16, children.size() * 2);
      }
      children.push_back(child);
    }
  }
  if (inherited) End(child, *inherited);
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  bool own;
  {
    MutexLock lock(&child.state_->mu);
    own = !child.state_->deadline || deadline < *child.state_->deadline;
    if (own) child.state_->deadline = deadline;
  }
  // A deadline taken over from the parent is enforced through the parent.
  if (own) {
    if (Clock::now() >= deadline) {
      End(child.state_, DeadlineStatus());
    } else {
      DeadlineWatcher::Get().Add(deadline, child.state_);
    }
  }
  return child;
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

void Context::Cancel() const { End(state_, CanceledStatus()); }

bool Context::IsCancelled() const {
  CheckDeadline(state_);
  MutexLock lock(&state_->mu);
  return state_->done;
}

Status Context::Err() const {
  CheckDeadline(state_);
  MutexLock lock(&state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  MutexLock lock(&state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(std::chrono::milliseconds timeout) const {
  const auto until = Clock::now() + timeout;
  switch (WaitUntil(*state_, until)) {
    case WaitEnd::kEnded:
      return true;
    case WaitEnd::kTimeout:
      return false;
    case WaitEnd::kDeadline:
      End(state_, DeadlineStatus());
      return true;
  }
  return true;
}

void Context::Wait() const {
  MutexLock lock(&state_->mu);
  while (!state_->done) state_->ended.wait(state_->mu);
}

Context::CallbackId Context::OnCancel(std::function<void()> fn) const {
  CheckDeadline(state_);
  {
    MutexLock lock(&state_->mu);
    if (!state_->done) {
      const CallbackId id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnCancel(CallbackId id) const {
  MutexLock lock(&state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace base
