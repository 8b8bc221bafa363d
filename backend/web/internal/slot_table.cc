/*
 * Keeps the reader's connections in reusable slots. Add fills a freed slot before it grows the
 * vector, and leaves the new connection held by the caller. Remove frees a slot, and Cheapest
 * scans the unheld connections for the one that loses least by being closed.
 */
#include "web/internal/slot_table.h"

#include <utility>

namespace web::internal {

void SlotTable::Add(std::unique_ptr<Connection> owned) {
  Connection* const conn = owned.get();
  if (free_slots_.empty()) {
    conn->slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    conn->slot = free_slots_.back();
    free_slots_.pop_back();
  }
  slots_[conn->slot].conn = std::move(owned);
  // Take must come after the store above, because it writes the slot's new generation into the
  // connection through s.conn.
  Take(conn->slot);
  ++live_;
}

std::unique_ptr<Connection> SlotTable::Remove(uint32_t slot) {
  Slot& s = slots_[slot];
  std::unique_ptr<Connection> gone = std::move(s.conn);
  s.held = false;
  s.pending = false;
  ++s.generation;
  free_slots_.push_back(slot);
  --live_;
  return gone;
}

int SlotTable::VictimRank(const Connection& conn) {
  switch (conn.state) {
    case Connection::State::kDraining:
      return 0;
    case Connection::State::kReading:
      // A reading connection that has begun a request, or has received bytes of one, ranks 2; a
      // connection idle between requests ranks 1.
      return conn.parser.started() || conn.request_bytes > 0 ? 2 : 1;
    case Connection::State::kWriting:
      return -1;
  }
  return -1;
}

std::optional<SlotTable::Victim> SlotTable::Cheapest() const {
  std::optional<Victim> best;
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (slot.conn == nullptr || slot.held) continue;
    const int rank = VictimRank(*slot.conn);
    if (rank < 0) continue;
    const Victim v{rank, slot.conn->request_bytes, slot.conn->idle_since, i};
    if (!best || v < *best) best = v;
  }
  return best;
}

}  // namespace web::internal
