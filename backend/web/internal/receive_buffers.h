// The buffers receives go into (pool.h), shared by the threads: a thread takes
// one for an event (its receives and their parse) and gives it back before it
// waits again. A buffer's pages are touched as far as receives filled them.
#pragma once

#include <cstddef>

namespace web::internal {

// How much one receive takes from a connection: the size of each buffer.
inline constexpr size_t kReadBytes = 256 * 1024;

class ReceiveBuffers {
 public:
  // The calling thread's buffer for the event it serves.
  static char* Mine();
  // The calling thread is done with its event.
  static void GiveBackMine();
  // One buffer, its pages touched, ready for the first receives (unless
  // one is ready already).
  static void Prepare();
};

}  // namespace web::internal
