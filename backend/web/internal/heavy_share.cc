/*
 * A mutex-guarded count of at most `places` holders, with a first-in-first-out line of waiting
 * connections. When the line is not empty, Leave hands the place straight to the first waiter.
 */
#include "web/internal/heavy_share.h"

namespace web::internal {

// A request for zero places gives one place.
HeavyShare::HeavyShare(size_t places) : places_(places < 1 ? 1 : places) {}

bool HeavyShare::TakeOrQueue(Connection* conn) {
  base::MutexLock lock(&mu_);
  if (taken_ < places_) {
    ++taken_;
    return true;
  }
  line_.push_back(conn);
  return false;
}

Connection* HeavyShare::Leave() {
  base::MutexLock lock(&mu_);
  if (line_.empty()) {
    --taken_;
    return nullptr;
  }
  Connection* next = line_.front();
  line_.pop_front();
  return next;
}

size_t HeavyShare::Taken() const {
  base::MutexLock lock(&mu_);
  return taken_;
}

size_t HeavyShare::Waiting() const {
  base::MutexLock lock(&mu_);
  return line_.size();
}

}  // namespace web::internal
