#include "web/internal/connection_reader.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "web/internal/peer.h"
#include "web/internal/receive_buffers.h"

namespace web::internal {
namespace {

// Bytes written to the socket that the peer has not acknowledged yet (the
// send queue); -1 when the kernel does not say. A reply's bytes can sit in a
// large send buffer for minutes while a slow reader takes them, without the
// socket ever becoming writable: the queue shrinking is the client's progress.
int UnsentBytes(int fd) {
  int unsent = 0;
  return ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : -1;
}

// Adds one count to an eventfd.
void Signal(int fd) {
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

}  // namespace

ConnectionLoop::Reader::Reader(ConnectionLoop* loop, size_t heavy_places)
    : loop_(loop),
      heavy_(heavy_places),
      steps_(loop->options_, loop->handler_, &loop->stopping_, this, &heavy_),
      epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      timer_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      resume_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE)) {}

bool ConnectionLoop::Reader::Start() {
  if (!epoll_fd_.valid() || !wake_fd_.valid() || !timer_fd_.valid() || !resume_fd_.valid()) {
    return false;
  }
  // The wake descriptor is never read: once Stop has written it, it wakes
  // every thread that waits on the set.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev) != 0) return false;
  // The sweep's tick, edge-triggered so that one tick wakes one thread.
  itimerspec tick{};
  tick.it_interval.tv_nsec = std::chrono::nanoseconds(kSweepInterval).count();
  tick.it_value = tick.it_interval;
  if (timerfd_settime(timer_fd_.get(), 0, &tick, nullptr) != 0) return false;
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kTimerTag;
  if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, timer_fd_.get(), &ev) != 0) return false;
  // Level-triggered: each count wakes a thread until one takes it.
  ev.events = EPOLLIN;
  ev.data.u64 = kResumeTag;
  if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, resume_fd_.get(), &ev) != 0) return false;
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
  listener_on_ = epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, loop_->listener_, &ev) == 0;
  return listener_on_;
}

void ConnectionLoop::Reader::Wake() { Signal(wake_fd_.get()); }

void ConnectionLoop::Reader::StartThreads(size_t count) {
  crew_.Start(count, kServingThreads, [this](ThreadCrew::Member* me) { Serve(me); });
}

void ConnectionLoop::Reader::Serve(ThreadCrew::Member* me) {
  while (true) {
    // One event at a time: what this thread then does (a handler that takes
    // long, say) never holds back an event another thread could serve.
    epoll_event ev{};
    const int n = epoll_wait(epoll_fd_.get(), &ev, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      crew_.End();
      return;
    }
    if (n == 0) continue;
    ThreadCrew::BeginEvent(me);
    const uint64_t data = ev.data.u64;
    if (data == kListenerTag) {
      Accept();
    } else if (data == kTimerTag) {
      OnTimer();
    } else if (data == kResumeTag) {
      if (Connection* conn = TakeResumed()) steps_.Process(conn, Step::kRun);
    } else if (data == kWakeTag) {
      if (OnWake()) {
        crew_.End();
        return;
      }
    } else if (Connection* conn = Claim(data)) {
      const bool writing = conn->state == Connection::State::kWriting;
      steps_.Process(conn, writing ? Step::kWrite : Step::kRead);
    }
    ReceiveBuffers::GiveBackMine();
    if (!crew_.EndEvent(me)) return;
  }
}

Connection* ConnectionLoop::Reader::Claim(uint64_t data) {
  base::MutexLock lock(&mu_);
  return table_.Claim(static_cast<uint32_t>(data), static_cast<uint32_t>(data >> 32));
}

std::optional<ConnectionLoop::Reader::Victim> ConnectionLoop::Reader::Cheapest() {
  base::MutexLock lock(&mu_);
  return table_.Cheapest();
}

bool ConnectionLoop::Reader::EvictCheapest() {
  Connection* conn = nullptr;
  {
    base::MutexLock lock(&mu_);
    const std::optional<Victim> victim = table_.Cheapest();
    if (!victim) return false;
    conn = table_.Unheld(victim->slot);
    table_.Take(victim->slot);
  }
  Close(conn);
  return true;
}

void ConnectionLoop::Reader::Accept() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    base::UniqueFd fd(::accept4(loop_->listener_, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the waiting connections stay in the backlog
        // until some close, instead of a busy loop of failed accepts.
        base::MutexLock lock(&mu_);
        if (listener_on_) epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, loop_->listener_, nullptr);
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
      continue;
    }
    int yes = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    auto conn = std::make_unique<Connection>(std::move(fd), AddressText(peer, peer_length),
                                             Limits(loop_->options_));
    conn->idle_since = Clock::now();
    conn->deadline = conn->idle_since + loop_->options_.keep_alive_timeout;
    // Dealt out in turn: the reader whose thread was woken for the listener
    // is not always the one with the fewest connections, and the kernel
    // tends to wake the same one.
    const size_t turn = loop_->next_reader_.fetch_add(1, std::memory_order_relaxed);
    loop_->readers_[turn % loop_->readers_.size()]->Adopt(std::move(conn));
  }
}

void ConnectionLoop::Reader::Adopt(std::unique_ptr<Connection> owned) {
  Connection* const conn = owned.get();
  {
    base::MutexLock lock(&mu_);
    table_.Add(std::move(owned));
  }
  // Its first bytes may come before the slot is let go: they are served here.
  const Step step = steps_.Park(conn, Wait::kReadable);
  if (step != Step::kLetGo) steps_.Process(conn, step);
}

void ConnectionLoop::Reader::OnTimer() {
  uint64_t ticks = 0;
  // Another thread may have taken this tick already.
  if (::read(timer_fd_.get(), &ticks, sizeof(ticks)) != static_cast<ssize_t>(sizeof(ticks))) {
    return;
  }
  const Clock::time_point now = Clock::now();
  std::vector<Connection*> expired;
  {
    base::MutexLock lock(&mu_);
    if (!listener_on_ && !stop_seen_ && now >= resume_accepting_) ListenerOnLocked();
    for (uint32_t slot = 0; slot < table_.size(); ++slot) {
      Connection* conn = table_.Unheld(slot);
      if (conn == nullptr || now < conn->deadline) continue;
      // Bytes that left the send queue are progress too: the slow reader
      // keeps its connection, a stalled one does not.
      if (conn->state == Connection::State::kWriting && !ReplyStalled(conn, now)) continue;
      table_.Take(slot);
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
      if (listener_on_) epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, loop_->listener_, nullptr);
      listener_on_ = false;
      for (uint32_t slot = 0; slot < table_.size(); ++slot) {
        Connection* conn = table_.Unheld(slot);
        if (conn == nullptr) continue;
        if (conn->state != Connection::State::kReading &&
            conn->state != Connection::State::kDraining) {
          continue;
        }
        table_.Take(slot);
        idle.push_back(conn);
      }
    }
  }
  for (Connection* conn : idle) Close(conn);
  base::MutexLock lock(&mu_);
  if (table_.live() == 0) return true;
  // Replies are still being written: the threads wait for them without
  // being woken again until the last connection closes (Close).
  if (wake_on_) epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, wake_fd_.get(), nullptr);
  wake_on_ = false;
  return false;
}

ssize_t ConnectionLoop::Reader::Receive(Connection* conn, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(conn->fd.get(), buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? kNothingYet : kBroken;
}

void ConnectionLoop::Reader::SendShort(Connection* conn, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(conn->fd.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

ReplyWriter::Result ConnectionLoop::Reader::WriteReply(Connection* conn, bool* progressed) {
  return conn->writer.Write(conn->fd.get(), progressed);
}

void ConnectionLoop::Reader::ShutdownWrite(Connection* conn) {
  ::shutdown(conn->fd.get(), SHUT_WR);
}

bool ConnectionLoop::Reader::ReplyStalled(Connection* conn, Clock::time_point now) {
  const int unsent = UnsentBytes(conn->fd.get());
  if (unsent >= 0 && conn->unsent_at_progress >= 0 && unsent < conn->unsent_at_progress) {
    conn->last_progress = now;
  }
  conn->unsent_at_progress = unsent;
  const Clock::time_point cut = conn->last_progress + loop_->options_.write_timeout;
  if (now >= cut) return true;
  conn->deadline = std::min<Clock::time_point>(now + QueueCheckInterval(loop_->options_), cut);
  return false;
}

ConnectionIo::Armed ConnectionLoop::Reader::Arm(Connection* conn, Wait wait) {
  epoll_event ev{};
  ev.events = (wait == Wait::kReadable ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
  ev.data.u64 = EventData(conn->slot, conn->generation);
  const int op = conn->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(epoll_fd_.get(), op, conn->fd.get(), &ev) != 0) return Armed::kFailed;
  conn->registered = true;
  base::MutexLock lock(&mu_);
  // A stop that came meanwhile passed over it while it was held.
  if (stop_seen_ && conn->state == Connection::State::kReading) {
    table_.DropPending(conn->slot);
    return Armed::kStopped;
  }
  return table_.LetGo(conn->slot) ? Armed::kLetGo : Armed::kServeNow;
}

void ConnectionLoop::Reader::Resume(Connection* conn) {
  {
    base::MutexLock lock(&mu_);
    resumed_.push_back(conn);
  }
  Signal(resume_fd_.get());
}

Connection* ConnectionLoop::Reader::TakeResumed() {
  uint64_t count = 0;
  if (::read(resume_fd_.get(), &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count))) {
    return nullptr;
  }
  base::MutexLock lock(&mu_);
  Connection* conn = resumed_.front();
  resumed_.pop_front();
  return conn;
}

void ConnectionLoop::Reader::Close(Connection* conn) {
  if (conn->registered) epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, conn->fd.get(), nullptr);
  ::shutdown(conn->fd.get(), SHUT_RDWR);
  conn->fd.reset();
  std::unique_ptr<Connection> gone;  // destroyed once the table is let go
  {
    base::MutexLock lock(&mu_);
    gone = table_.Remove(conn->slot);
    // The last connection of a stopping reader: every thread may end now.
    if (stop_seen_ && table_.live() == 0 && !wake_on_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeTag;
      wake_on_ = epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev) == 0;
    }
  }
  --loop_->open_;
}

}  // namespace web::internal
