// The connections of one reader (connection_reader.h), each in a slot, and
// who holds each. The table has no lock of its own: the reader's lock guards
// it. A slot's generation goes up whenever the slot changes hands other than
// by its own event, and when it is freed, so that the events of earlier
// armings are then stale.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "web/internal/connection.h"

namespace web::internal {

class SlotTable {
 public:
  // One of the connections nobody holds, and what closing it would take
  // from its client (lower ranks lose less): refused and draining, idle
  // between requests, then a request part sent (ranked by the bytes it
  // sent). A connection writing a reply is never one.
  struct Victim {
    int rank = 0;
    uint64_t sent = 0;
    Clock::time_point idle_since;
    uint32_t slot = 0;
    bool operator<(const Victim& o) const {
      if (rank != o.rank) return rank < o.rank;
      if (sent != o.sent) return sent < o.sent;
      return idle_since < o.idle_since;
    }
  };

  // The connection of `slot` for an event of its `generation`, now held by
  // the caller; null when the event is stale, or when the holder is letting
  // it go (then it serves the event itself).
  Connection* Claim(uint32_t slot, uint32_t generation);
  // Places a connection in a free slot, held by the caller.
  void Add(std::unique_ptr<Connection> owned);
  // The connection of `slot` if it is there and nobody holds it, else null.
  Connection* Unheld(uint32_t slot) const {
    const Slot& s = slots_[slot];
    return s.held ? nullptr : s.conn.get();
  }
  // The connection of `slot`, which nobody holds, is now the caller's.
  void Take(uint32_t slot);
  // The holder lets the connection of `slot` go; false, with the slot still
  // held, when its event came meanwhile (the holder serves it).
  bool LetGo(uint32_t slot);
  // An event that came meanwhile is not to be served.
  void DropPending(uint32_t slot) { slots_[slot].pending = false; }
  // Frees the slot of a held connection and hands over its owner.
  std::unique_ptr<Connection> Remove(uint32_t slot);
  // The connection that loses least by being closed (of equals, the one
  // idle longest); nullopt when none can be.
  std::optional<Victim> Cheapest() const;

  // Slots, of which some may be free.
  uint32_t size() const { return static_cast<uint32_t>(slots_.size()); }
  // Connections.
  size_t live() const { return live_; }

 private:
  struct Slot {
    // The connection's owner; its holder (the thread that took the slot)
    // uses it through a plain pointer until it lets go or closes it.
    std::unique_ptr<Connection> conn;
    uint32_t generation = 0;
    bool held = false;
    // Its event came while the holder was still letting it go (LetGo).
    bool pending = false;
  };

  // The victim rank of an unheld connection; -1 when it writes a reply.
  static int VictimRank(const Connection& conn);

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  size_t live_ = 0;
};

// On the path of every event: defined here, to be inlined.

inline Connection* SlotTable::Claim(uint32_t slot, uint32_t generation) {
  if (slot >= slots_.size()) return nullptr;
  Slot& s = slots_[slot];
  if (s.conn == nullptr || s.generation != generation) return nullptr;
  if (s.held) {
    s.pending = true;
    return nullptr;
  }
  s.held = true;
  return s.conn.get();
}

inline void SlotTable::Take(uint32_t slot) {
  Slot& s = slots_[slot];
  s.held = true;
  s.pending = false;
  s.conn->generation = ++s.generation;
}

inline bool SlotTable::LetGo(uint32_t slot) {
  Slot& s = slots_[slot];
  if (s.pending) {
    s.pending = false;
    return false;
  }
  s.held = false;
  return true;
}

}  // namespace web::internal
