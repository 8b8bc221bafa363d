#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "web/internal/client_address.h"
#include "web/internal/connection_reader.h"
#include "web/internal/kept_bodies.h"
#include "web/internal/peer.h"
#include "web/internal/receive_buffers.h"

namespace web::internal {

ConnectionLoop::Reader::Reader(ConnectionLoop* loop, size_t heavy_places)
    : loop_(loop),
      heavy_(heavy_places),
      steps_(loop->options_, loop->handler_, &loop->stopping_, this, &heavy_) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  resume_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
}

ConnectionLoop::Reader::~Reader() {
  for (int fd : {epoll_fd_, wake_fd_, timer_fd_, resume_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool ConnectionLoop::Reader::Start() {
  if (epoll_fd_ < 0 || wake_fd_ < 0 || timer_fd_ < 0 || resume_fd_ < 0) return false;
  // The wake descriptor is never read: once Stop has written it, it wakes
  // every thread that waits on the set.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return false;
  // The sweep's tick, edge-triggered so that one tick wakes one thread.
  itimerspec tick{};
  tick.it_interval.tv_nsec = std::chrono::nanoseconds(kSweepInterval).count();
  tick.it_value = tick.it_interval;
  if (timerfd_settime(timer_fd_, 0, &tick, nullptr) != 0) return false;
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kTimerTag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev) != 0) return false;
  // Level-triggered: each count wakes a thread until one takes it.
  ev.events = EPOLLIN;
  ev.data.u64 = kResumeTag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, resume_fd_, &ev) != 0) return false;
  base::MutexLock lock(&mu_);
  wake_on_ = true;
  return ListenerOnLocked();
}

bool ConnectionLoop::Reader::ListenerOnLocked() {
  // Every reader waits on the listener; a new connection wakes one of them,
  // and it stays with that reader.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = kListenerTag;
  listener_on_ = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, loop_->listener_, &ev) == 0;
  return listener_on_;
}

void ConnectionLoop::Reader::Wake() {
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(wake_fd_, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

ConnectionLoop::ConnectionLoop(int listener, const ServerOptions& options, RequestHandler* handler)
    : listener_(listener), options_(options), handler_(handler) {
  const size_t readers = std::max<size_t>(1, options_.readers);
  const size_t heavy_places = std::max<size_t>(1, (options_.heavy_threads + readers - 1) / readers);
  for (size_t i = 0; i < readers; ++i) {
    readers_.push_back(std::make_unique<Reader>(this, heavy_places));
  }
}

ConnectionLoop::~ConnectionLoop() = default;

void ConnectionLoop::Stop() {
  stopping_ = true;
  for (auto& reader : readers_) reader->Wake();
}

bool ConnectionLoop::Run() {
  for (auto& reader : readers_) {
    if (!reader->Start()) return false;
  }
  // The first large body is received and decoded into pages touched now.
  ReceiveBuffers::Prepare();
  PrepareBodyRoom(Limits(options_).max_body_bytes);
  // The threads are shared out evenly among the readers.
  const size_t per_reader =
      std::max<size_t>(1, (options_.threads + readers_.size() - 1) / readers_.size());
  for (auto& reader : readers_) reader->StartThreads(per_reader);
  // The watchdog: a thread busy with one event for long has a spare take
  // its place, so that a handler that waits holds only its own thread.
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    std::chrono::milliseconds interval = kWatchInterval;
    int quiet = 0;
    while (!done_cv.wait_for(lock, interval, [&] { return done; })) {
      const Clock::time_point now = Clock::now();
      bool busy = false;
      for (auto& reader : readers_) busy = reader->ReplaceStuck(now) || busy;
      quiet = busy ? 0 : quiet + 1;
      interval = quiet >= kQuietWatches ? kIdleWatchInterval : kWatchInterval;
    }
  });
  for (auto& reader : readers_) reader->JoinThreads();  // once the loop has stopped
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  done_cv.notify_one();
  watchdog.join();
  return true;
}

bool ConnectionLoop::MakeRoom() {
  // The readers by what their cheapest connection costs; the first that
  // still has one when asked closes it (others accepting at once may have
  // taken the one it had when it was looked at).
  std::vector<std::pair<Reader::Victim, Reader*>> offers;
  for (auto& reader : readers_) {
    if (std::optional<Reader::Victim> v = reader->Cheapest()) offers.emplace_back(*v, reader.get());
  }
  std::sort(offers.begin(), offers.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [victim, reader] : offers) {
    if (reader->EvictCheapest()) return true;
  }
  return false;
}

void ConnectionLoop::Reader::Accept() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    const int fd = ::accept4(loop_->listener_, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the waiting connections stay in the backlog
        // until some close, instead of a busy loop of failed accepts.
        base::MutexLock lock(&mu_);
        if (listener_on_) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, loop_->listener_, nullptr);
        listener_on_ = false;
        resume_accepting_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    // The place is taken before the cap is looked at: readers accept at
    // once, and two that both saw one place left would both take it. At the
    // cap, the connection that loses least makes room (MakeRoom).
    const size_t open_before = loop_->open_.fetch_add(1);
    if (loop_->stopping_ ||
        (open_before >= loop_->options_.max_connections && !loop_->MakeRoom())) {
      --loop_->open_;
      ::close(fd);
      continue;
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    auto conn =
        std::make_unique<Connection>(fd, AddressText(peer, peer_length), Limits(loop_->options_));
    conn->idle_since = Clock::now();
    conn->deadline = conn->idle_since + loop_->options_.keep_alive_timeout;
    // Dealt out in turn: the reader whose thread was woken for the listener
    // is not always the one with the fewest connections, and the kernel
    // tends to wake the same one.
    const size_t turn = loop_->next_reader_.fetch_add(1, std::memory_order_relaxed);
    loop_->readers_[turn % loop_->readers_.size()]->Adopt(std::move(conn));
  }
}

void ConnectionLoop::Reader::OnTimer() {
  uint64_t ticks = 0;
  // Another thread may have taken this tick already.
  if (::read(timer_fd_, &ticks, sizeof(ticks)) != static_cast<ssize_t>(sizeof(ticks))) return;
  const Clock::time_point now = Clock::now();
  std::vector<Connection*> expired;
  {
    base::MutexLock lock(&mu_);
    if (!listener_on_ && !stop_seen_ && now >= resume_accepting_) ListenerOnLocked();
    for (Slot& slot : slots_) {
      Connection* conn = slot.conn.get();
      if (conn == nullptr || slot.held || now < conn->deadline) continue;
      // Bytes that left the send queue are progress too: the slow reader
      // keeps its connection, a stalled one does not.
      if (conn->state == Connection::State::kWriting && !ReplyStalled(conn, now)) continue;
      TakeLocked(slot);
      expired.push_back(conn);
    }
  }
  for (Connection* conn : expired) steps_.Process(conn, Step::kExpire);
}

bool ConnectionLoop::Reader::OnWake() {
  std::vector<Connection*> idle;
  {
    base::MutexLock lock(&mu_);
    if (!stop_seen_) {
      // No more connections come in; those waiting for a request end now,
      // and the replies in progress are finished (as their connection's
      // last).
      stop_seen_ = true;
      if (listener_on_) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, loop_->listener_, nullptr);
      listener_on_ = false;
      for (Slot& slot : slots_) {
        Connection* conn = slot.conn.get();
        if (conn == nullptr || slot.held) continue;
        if (conn->state != Connection::State::kReading &&
            conn->state != Connection::State::kDraining) {
          continue;
        }
        TakeLocked(slot);
        idle.push_back(conn);
      }
    }
  }
  for (Connection* conn : idle) Close(conn);
  base::MutexLock lock(&mu_);
  if (live_ == 0) return true;
  // Replies are still being written: the threads wait for them without
  // being woken again until the last connection closes (Close).
  if (wake_on_) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, wake_fd_, nullptr);
  wake_on_ = false;
  return false;
}

}  // namespace web::internal
