// The release of what holds a large file's blocks (a file set aside, a copy
// staged and never placed) on a thread of its own: freeing the blocks takes
// time that the holder of a catalogue lock must not spend under it. A kill
// before the release leaves a temporary that the start-up sweep removes.
#pragma once

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace fs {

// Destroys `held` on a detached thread, or here when no thread can be made.
template <typename Held>
void releaseInBackground(Held held) {
  auto shared = std::make_shared<Held>(std::move(held));
  try {
    std::thread([shared]() mutable { shared.reset(); }).detach();
  } catch (const std::system_error&) {
    shared.reset();
  }
}

}  // namespace fs
