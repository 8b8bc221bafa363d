// The release of what holds a large file's blocks (a file set aside, a copy
// staged and never placed) as a background worker: freeing the blocks takes
// time that the holder of a catalogue lock must not spend under it. A kill
// before the release leaves a temporary that the start-up sweep removes.
#pragma once

#include <memory>
#include <utility>

#include "base/tracker.h"

namespace fs {

// Destroys `held` on a worker of the background-work tracker (so that tests
// and shutdown can wait for it), or here when no worker can be started.
template <typename Held>
void releaseInBackground(Held held) {
  auto shared = std::make_shared<Held>(std::move(held));
  base::Tracker::Global().Start("release of a large file",
                                [shared = std::move(shared)]() mutable { shared.reset(); });
}

}  // namespace fs
