// The outcome of an operation written as a list of named steps: it either
// completes or stops at one step with that step's cause, and the caller maps
// the step to its answer in one place. An outcome type holds
// `std::optional<StepFailure<Step, Detail>> failure` beside what it did.
#pragma once

#include <utility>

#include "base/status.h"

namespace base {

// What a failure carries when the step and its cause say all.
struct NoDetail {};

// An operation that stopped: the step, its cause (ok for a step that is a
// refusal with no error behind it), and what the operation's failures carry
// beside them (`detail`, e.g. the id of the record that is in the way).
template <typename Step, typename Detail = NoDetail>
struct StepFailure {
  Step step{};
  Status cause;
  [[no_unique_address]] Detail detail{};
};

// `out` as stopped at `step` with `cause` (none for a step that has none);
// what `out` held already stays.
template <typename Outcome, typename Step>
Outcome stoppedAt(Outcome out, Step step, Status cause = {}) {
  out.failure.emplace();
  out.failure->step = step;
  out.failure->cause = std::move(cause);
  return out;
}

}  // namespace base
