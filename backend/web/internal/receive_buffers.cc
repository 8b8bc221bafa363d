/*
 * Hands each thread one receive buffer at a time from a process-wide Pool. Mine takes one on first
 * use, GiveBackMine returns it, and Prepare keeps one ready with its pages touched.
 */
#include "web/internal/receive_buffers.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "web/internal/pool.h"

namespace web::internal {
namespace {

using Buffer = std::unique_ptr<char[]>;

// As many as threads give back: one per thread at most.
Pool<Buffer>& Kept() {
  // With no limit, Give always keeps the buffer; the pool is never destroyed.
  static auto* const kept = new Pool<Buffer>(std::numeric_limits<size_t>::max());
  return *kept;
}

Buffer Take() {
  if (std::optional<Buffer> kept = Kept().Take()) return std::move(*kept);
  return Buffer(new char[kReadBytes]);
}

thread_local Buffer mine;

}  // namespace

char* ReceiveBuffers::Mine() {
  if (!mine) mine = Take();
  return mine.get();
}

void ReceiveBuffers::GiveBackMine() {
  // Moving out leaves `mine` null, so the thread's next Mine takes from the pool again.
  if (mine) Kept().Give(std::move(mine));
}

void ReceiveBuffers::Prepare() {
  if (Kept().Holds([](const Buffer&) { return true; })) return;
  Buffer buffer = Take();
  // Writing every byte touches all of the buffer's pages before it is kept.
  std::fill_n(buffer.get(), kReadBytes, '\0');
  Kept().Give(std::move(buffer));
}

}  // namespace web::internal
