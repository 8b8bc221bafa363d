#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "web/internal/connection_reader.h"

namespace web::internal {

Connection* ConnectionLoop::Reader::Claim(uint64_t data) {
  const auto index = static_cast<uint32_t>(data);
  const auto generation = static_cast<uint32_t>(data >> 32);
  base::MutexLock lock(&mu_);
  if (index >= slots_.size()) return nullptr;
  Slot& slot = slots_[index];
  if (slot.conn == nullptr || slot.generation != generation) return nullptr;
  if (slot.held) {
    slot.pending = true;
    return nullptr;
  }
  slot.held = true;
  return slot.conn.get();
}

void ConnectionLoop::Reader::TakeLocked(Slot& slot) {
  slot.held = true;
  slot.pending = false;
  slot.conn->generation = ++slot.generation;
}

int ConnectionLoop::Reader::VictimRank(const Connection& conn) {
  switch (conn.state) {
    case Connection::State::kDraining:
      return 0;
    case Connection::State::kReading:
      return conn.parser.started() || conn.request_bytes > 0 ? 2 : 1;
    case Connection::State::kWriting:
      return -1;
  }
  return -1;
}

std::optional<ConnectionLoop::Reader::Victim> ConnectionLoop::Reader::Cheapest() {
  base::MutexLock lock(&mu_);
  return CheapestLocked();
}

std::optional<ConnectionLoop::Reader::Victim> ConnectionLoop::Reader::CheapestLocked() const {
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

bool ConnectionLoop::Reader::EvictCheapest() {
  Connection* conn = nullptr;
  {
    base::MutexLock lock(&mu_);
    const std::optional<Victim> victim = CheapestLocked();
    if (!victim) return false;
    Slot& slot = slots_[victim->slot];
    conn = slot.conn.get();
    TakeLocked(slot);
  }
  Close(conn);
  return true;
}

void ConnectionLoop::Reader::Adopt(std::unique_ptr<Connection> owned) {
  Connection* const conn = owned.get();
  {
    base::MutexLock lock(&mu_);
    if (free_slots_.empty()) {
      conn->slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      conn->slot = free_slots_.back();
      free_slots_.pop_back();
    }
    Slot& slot = slots_[conn->slot];
    slot.conn = std::move(owned);
    TakeLocked(slot);
    ++live_;
  }
  // Its first bytes may come before the slot is let go: they are served here.
  const Step step = steps_.Park(conn, Wait::kReadable);
  if (step != Step::kLetGo) steps_.Process(conn, step);
}

ConnectionIo::Armed ConnectionLoop::Reader::Arm(Connection* conn, Wait wait) {
  epoll_event ev{};
  ev.events = (wait == Wait::kReadable ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
  ev.data.u64 = EventData(conn->slot, conn->generation);
  const int op = conn->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(epoll_fd_, op, conn->fd, &ev) != 0) return Armed::kFailed;
  conn->registered = true;
  base::MutexLock lock(&mu_);
  Slot& slot = slots_[conn->slot];
  // A stop that came meanwhile passed over it while it was held.
  if (stop_seen_ && conn->state == Connection::State::kReading) {
    slot.pending = false;
    return Armed::kStopped;
  }
  if (slot.pending) {
    slot.pending = false;
    return Armed::kServeNow;
  }
  slot.held = false;
  return Armed::kLetGo;
}

void ConnectionLoop::Reader::Resume(Connection* conn) {
  {
    base::MutexLock lock(&mu_);
    resumed_.push_back(conn);
  }
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(resume_fd_, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

Connection* ConnectionLoop::Reader::TakeResumed() {
  uint64_t count = 0;
  if (::read(resume_fd_, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count))) {
    return nullptr;
  }
  base::MutexLock lock(&mu_);
  Connection* conn = resumed_.front();
  resumed_.pop_front();
  return conn;
}

void ConnectionLoop::Reader::Close(Connection* conn) {
  if (conn->registered) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn->fd, nullptr);
  ::shutdown(conn->fd, SHUT_RDWR);
  ::close(conn->fd);
  std::unique_ptr<Connection> gone;  // destroyed once the table is let go
  {
    base::MutexLock lock(&mu_);
    Slot& slot = slots_[conn->slot];
    gone = std::move(slot.conn);
    slot.held = false;
    slot.pending = false;
    ++slot.generation;
    free_slots_.push_back(conn->slot);
    --live_;
    // The last connection of a stopping reader: every thread may end now.
    if (stop_seen_ && live_ == 0 && !wake_on_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeTag;
      wake_on_ = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0;
    }
  }
  --loop_->open_;
}

}  // namespace web::internal
