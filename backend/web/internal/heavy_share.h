// The share of a reader's threads that may run handlers of heavy routes
// (RouteLoad::kHeavy) at once. Such a handler may wait long (for a turn of work
// that is limited process-wide, say); with its share bounded, however many
// heavy requests come at once, the reader's other threads stay for light ones.
// A heavy request that finds every place taken waits in line, its connection
// held by nobody else, in no epoll set and on no thread, until a heavy handler
// ends and hands it its place.
#pragma once

#include <cstddef>
#include <deque>

#include "base/thread_annotations.h"

namespace web::internal {

struct Connection;

class HeavyShare {
 public:
  // `places` (at least 1) heavy handlers run at once.
  explicit HeavyShare(size_t places);
  HeavyShare(const HeavyShare&) = delete;
  HeavyShare& operator=(const HeavyShare&) = delete;

  // A place for the handler of `conn`'s request: true when it is taken;
  // false when `conn` now waits in line, first come first served.
  bool TakeOrQueue(Connection* conn);
  // A heavy handler that held a place has ended: the waiting connection
  // that holds the place now (the caller hands it on to be served), or null
  // when nobody waits and the place is free.
  Connection* Leave();

  // Places taken, and connections in line.
  size_t Taken() const;
  size_t Waiting() const;

 private:
  const size_t places_;
  mutable base::Mutex mu_;
  size_t taken_ DS_GUARDED_BY(mu_) = 0;
  std::deque<Connection*> line_ DS_GUARDED_BY(mu_);
};

}  // namespace web::internal
