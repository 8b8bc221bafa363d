#include <sys/epoll.h>

#include <cerrno>
#include <mutex>

#include "web/connection_reader.h"
#include "web/receive_buffers.h"

namespace web::internal {

void ConnectionLoop::Reader::StartThreads(size_t count) {
  for (size_t i = 0; i < count; ++i) thread_states_.push_back(std::make_unique<ThreadState>());
  for (size_t i = 0; i < count; ++i) {
    ThreadState* state = thread_states_[i].get();
    const bool spare = i >= kServingThreads;
    threads_.push_back(
        std::make_unique<WorkerThread>([this, state, spare] { Serve(state, spare); }));
  }
}

void ConnectionLoop::Reader::JoinThreads() { threads_.clear(); }

bool ConnectionLoop::Reader::ReplaceStuck(Clock::time_point now) {
  const int64_t stuck_before =
      std::chrono::nanoseconds((now - kStuckAfter).time_since_epoch()).count();
  bool busy = false;
  for (const auto& state : thread_states_) {
    const int64_t since = state->busy_since.load(std::memory_order_relaxed);
    busy = busy || since != 0;
    // Taken with an exchange: the thread may be standing aside at once.
    if (since == 0 || since > stuck_before || state->replaced.exchange(true)) continue;
    CallSpare();
  }
  return busy;
}

void ConnectionLoop::Reader::CallSpare() {
  {
    base::MutexLock lock(&spare_mu_);
    ++spare_calls_;
  }
  spare_wanted_.notify_one();
}

thread_local const ConnectionLoop::Reader* ConnectionLoop::Reader::current_reader_ = nullptr;
thread_local ConnectionLoop::Reader::ThreadState* ConnectionLoop::Reader::current_ = nullptr;

void ConnectionLoop::Reader::StandAside() {
  if (current_reader_ == this && !current_->replaced.exchange(true)) CallSpare();
}

bool ConnectionLoop::Reader::WaitAsSpare() {
  base::MutexLock lock(&spare_mu_);
  while (!spares_end_ && spare_calls_ == 0) spare_wanted_.wait(spare_mu_);
  if (spares_end_) return false;
  --spare_calls_;
  return true;
}

void ConnectionLoop::Reader::EndSpares() {
  {
    base::MutexLock lock(&spare_mu_);
    spares_end_ = true;
  }
  spare_wanted_.notify_all();
}

void ConnectionLoop::Reader::Serve(ThreadState* me, bool spare) {
  current_reader_ = this;
  current_ = me;
  if (spare && !WaitAsSpare()) return;
  while (true) {
    // One event at a time: what this thread then does (a handler that takes
    // long, say) never holds back an event another thread could serve.
    epoll_event ev{};
    const int n = epoll_wait(epoll_fd_, &ev, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      EndSpares();
      return;
    }
    if (n == 0) continue;
    me->busy_since.store(std::chrono::nanoseconds(Clock::now().time_since_epoch()).count(),
                         std::memory_order_relaxed);
    const uint64_t data = ev.data.u64;
    if (data == kListenerTag) {
      Accept();
    } else if (data == kTimerTag) {
      OnTimer();
    } else if (data == kResumeTag) {
      if (Connection* conn = TakeResumed()) steps_.Process(conn, Step::kRun);
    } else if (data == kWakeTag) {
      if (OnWake()) {
        EndSpares();
        return;
      }
    } else if (Connection* conn = Claim(data)) {
      const bool writing = conn->state == Connection::State::kWriting;
      steps_.Process(conn, writing ? Step::kWrite : Step::kRead);
    }
    ReceiveBuffers::GiveBackMine();
    me->busy_since.store(0, std::memory_order_relaxed);
    // A spare has taken this thread's place meanwhile: it is a spare now.
    if (me->replaced.exchange(false) && !WaitAsSpare()) return;
  }
}

}  // namespace web::internal
