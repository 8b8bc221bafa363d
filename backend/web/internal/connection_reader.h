// One reader of the event loop (connection_loop.h): an epoll set, its slot
// table of connections (slot_table.h), its crew of threads (thread_crew.h),
// and the sockets of its connections as their steps (connection_steps.h)
// reach them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "web/internal/connection.h"
#include "web/internal/connection_loop.h"
#include "web/internal/connection_steps.h"
#include "web/internal/heavy_share.h"
#include "web/internal/reply_writer.h"
#include "web/internal/slot_table.h"
#include "web/internal/thread_crew.h"

namespace web::internal {

// How long accepting pauses when the process is out of descriptors.
inline constexpr std::chrono::milliseconds kAcceptPause{100};
// Threads of a reader that wait on its set; the reader's other threads are
// spares. Few, so that under load a thread finds the next event ready
// instead of going to sleep and being woken for it (a context switch per
// request is the largest cost of a small request).
inline constexpr size_t kServingThreads = 2;
// A thread busy with one event for this long (a handler that waits on a
// lock or a slow disk, say) is replaced by a spare, looked at this often
// while threads are seen busy; after kQuietWatches looks that found every
// thread waiting, only every kIdleWatchInterval, so that an idle service
// is seldom woken.
inline constexpr std::chrono::milliseconds kStuckAfter{10};
inline constexpr std::chrono::milliseconds kWatchInterval{5};
inline constexpr std::chrono::milliseconds kIdleWatchInterval{100};
inline constexpr int kQuietWatches = 100;

// The event data of the descriptors that are not connections. A
// connection's events carry its slot and the slot's generation (EventData).
inline constexpr uint64_t kListenerTag = ~uint64_t{0};
inline constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;
inline constexpr uint64_t kTimerTag = ~uint64_t{0} - 2;
inline constexpr uint64_t kResumeTag = ~uint64_t{0} - 3;

inline uint64_t EventData(uint32_t slot, uint32_t generation) {
  return (uint64_t{generation} << 32) | slot;
}

// One epoll set, the connections in it, and the threads that serve them.
//
// Who may touch a connection: the thread that holds its slot, and nobody
// else. A thread comes to hold a slot by claiming it for an event that
// carries the slot's current generation (Claim), by accepting the
// connection, or at a deadline or a stop, always under mu_; it lets go by
// arming the connection in the set (Arm) or closing it. Armings are one-shot,
// so each gives at most one event; a slot taken other than by its own event
// (a deadline, a stop) or freed gets a new generation, and an event of an
// earlier arming that is still on its way is then stale and dropped. The
// table, the deadlines of the connections nobody holds and the reader's own
// state are guarded by mu_. A connection waiting in line for a place of the
// heavy share stays held (its arming has fired, so no event comes for it)
// until Resume hands it to a thread: one count of the resume descriptor
// and one entry of resumed_ for each.
class ConnectionLoop::Reader final : private ConnectionIo {
 public:
  using Victim = SlotTable::Victim;

  // `heavy_places`: the reader's share of the threads for heavy handlers.
  Reader(ConnectionLoop* loop, size_t heavy_places);
  ~Reader() override = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool Start();
  // Starts the reader's `count` threads, the first kServingThreads of them
  // serving and the others as spares.
  void StartThreads(size_t count);
  void JoinThreads() { crew_.Join(); }
  // Calls in a spare for every thread that has been busy with one event for
  // kStuckAfter or more; true when any thread was busy.
  bool ReplaceStuck(Clock::time_point now) { return crew_.ReplaceStuck(now - kStuckAfter); }
  // After Stop: every thread of the reader looks at it.
  void Wake();

  // The connection that loses least by being closed (SlotTable::Cheapest).
  std::optional<Victim> Cheapest();
  // Closes the connection Cheapest would name now; false when there is none.
  bool EvictCheapest();

 private:
  // One thread: serves until the loop stops and the reader's connections
  // are done.
  void Serve(ThreadCrew::Member* me);

  // The connection an event is for, now held by the caller (SlotTable::Claim).
  Connection* Claim(uint64_t data);
  // Places an accepted connection in this reader.
  void Adopt(std::unique_ptr<Connection> owned);
  // The connection's socket and its place in this reader, as its steps
  // (connection_steps.h) reach them.
  ssize_t Receive(Connection* conn, char* buffer, size_t size) override;
  void SendShort(Connection* conn, std::string_view text) override;
  ReplyWriter::Result WriteReply(Connection* conn, bool* progressed) override;
  void ShutdownWrite(Connection* conn) override;
  // Arms the connection in the set while still holding it, so that nobody
  // else can close it meanwhile, then lets its slot go.
  Armed Arm(Connection* conn, Wait wait) override;
  void Close(Connection* conn) override;
  void Resume(Connection* conn) override;
  void StandAside() override { crew_.StandAside(); }
  // A connection Resume handed on, now the caller's; null when another
  // thread took the count of the resume descriptor first.
  Connection* TakeResumed();
  // Under mu_, at a writing connection's check time: true when the client
  // has taken no byte (none written, none gone from the send queue) for the
  // write time-out; otherwise sets the next check.
  bool ReplyStalled(Connection* conn, Clock::time_point now) DS_REQUIRES(mu_);
  void Accept();
  bool ListenerOnLocked() DS_REQUIRES(mu_);
  void OnTimer();
  // True when this thread is done.
  bool OnWake();

  ConnectionLoop* const loop_;
  HeavyShare heavy_;
  ConnectionSteps steps_;
  base::UniqueFd epoll_fd_;
  base::UniqueFd wake_fd_;
  base::UniqueFd timer_fd_;
  base::UniqueFd resume_fd_;  // a semaphore: one count for each of resumed_

  base::Mutex mu_;
  SlotTable table_ DS_GUARDED_BY(mu_);
  bool listener_on_ DS_GUARDED_BY(mu_) = false;
  Clock::time_point resume_accepting_ DS_GUARDED_BY(mu_);
  bool stop_seen_ DS_GUARDED_BY(mu_) = false;
  bool wake_on_ DS_GUARDED_BY(mu_) = false;  // the wake descriptor is in the set
  std::deque<Connection*> resumed_ DS_GUARDED_BY(mu_);

  ThreadCrew crew_;
};

}  // namespace web::internal
