// The outcome of an operation written as a list of named steps: it either
// completes or stops at one step with that step's cause, and the caller maps
// the step to its answer in one place. An outcome type holds
// `std::optional<F> failure`, where F has the members `step` and `cause`.
#pragma once

#include <utility>

#include "base/status.h"

namespace base {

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
