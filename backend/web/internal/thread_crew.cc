/*
 * Runs a crew of worker threads whose spares block in WaitAsSpare until CallSpare counts a spare
 * as wanted. ReplaceStuck and StandAside both call a spare in for a thread. They do so only when
 * they are first to swap its replaced flag to true, so each stuck turn gets at most one spare. End
 * wakes every waiting spare so that it returns. The thread-locals let StandAside tell whether its
 * caller belongs to this crew.
 */
#include "web/internal/thread_crew.h"

namespace web::internal {

thread_local const ThreadCrew* ThreadCrew::current_crew_ = nullptr;
thread_local ThreadCrew::Member* ThreadCrew::current_ = nullptr;

void ThreadCrew::Start(size_t count, size_t serving, std::function<void(Member*)> serve) {
  for (size_t i = 0; i < count; ++i) members_.push_back(std::make_unique<Member>());
  for (size_t i = 0; i < count; ++i) {
    Member* member = members_[i].get();
    const bool spare = i >= serving;
    // serve is captured by value, so each thread keeps its own copy after Start returns.
    threads_.push_back(std::make_unique<WorkerThread>([this, member, spare, serve] {
      current_crew_ = this;
      current_ = member;
      if (spare && !WaitAsSpare()) return;
      serve(member);
    }));
  }
}

void ThreadCrew::Join() { threads_.clear(); }

bool ThreadCrew::ReplaceStuck(std::chrono::steady_clock::time_point stuck_before) {
  // Turns the cutoff into the same nanosecond count that BeginEvent stores, so the two compare
  // directly.
  const int64_t before = std::chrono::nanoseconds(stuck_before.time_since_epoch()).count();
  bool busy = false;
  for (const auto& member : members_) {
    const int64_t since = member->busy_since.load(std::memory_order_relaxed);
    busy = busy || since != 0;
    // Taken with an exchange: the thread may be standing aside at once.
    if (since == 0 || since > before || member->replaced.exchange(true)) continue;
    CallSpare();
  }
  return busy;
}

void ThreadCrew::StandAside() {
  if (current_crew_ == this && !current_->replaced.exchange(true)) CallSpare();
}

void ThreadCrew::End() {
  {
    base::MutexLock lock(&spare_mu_);
    spares_end_ = true;
  }
  spare_wanted_.notify_all();
}

void ThreadCrew::CallSpare() {
  {
    base::MutexLock lock(&spare_mu_);
    ++spare_calls_;
  }
  spare_wanted_.notify_one();
}

bool ThreadCrew::WaitAsSpare() {
  base::MutexLock lock(&spare_mu_);
  while (!spares_end_ && spare_calls_ == 0) spare_wanted_.wait(spare_mu_);
  if (spares_end_) return false;
  --spare_calls_;
  return true;
}

}  // namespace web::internal
