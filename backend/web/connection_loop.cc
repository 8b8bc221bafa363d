#include "web/connection_loop.h"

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
#include <condition_variable>
#include <limits>
#include <optional>
#include <thread>

#include "web/client_address.h"
#include "web/framing.h"
#include "web/kept_bodies.h"
#include "web/peer.h"
#include "web/pool.h"
#include "web/reply_date.h"
#include "web/reply_writer.h"

namespace web::internal {
namespace {

using Clock = std::chrono::steady_clock;

// How much one receive takes from a connection (into the thread's buffer,
// whose pages are touched only as far as receives fill them).
constexpr size_t kReadBytes = 256 * 1024;
// A connection whose receives keep filling the buffer (a large body) is read
// this many times in a row before it waits in the set again.
constexpr int kReadRounds = 4;
// How often deadlines are looked at: a time-out is met within this much.
constexpr std::chrono::milliseconds kSweepInterval{200};
// How often the send queue of a reply that cannot write is looked at: a
// client that takes no byte is closed within this much past the write
// time-out.
constexpr std::chrono::milliseconds kQueueCheckInterval{1000};
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
// After a refusal the connection is read and its bytes dropped for this long
// before it closes, so that the client can read the answer: closing with
// unread bytes would reset the connection under it.
constexpr std::chrono::milliseconds kDrainTime{2000};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Threads of a reader that wait on its set; the reader's other threads are
// spares. Few, so that under load a thread finds the next event ready
// instead of going to sleep and being woken for it (a context switch per
// request is the largest cost of a small request).
constexpr size_t kServingThreads = 2;
// A thread busy with one event for this long (a handler that waits on a
// lock or a slow disk, say) is replaced by a spare, looked at this often
// while threads are seen busy; after kQuietWatches looks that found every
// thread waiting, only every kIdleWatchInterval, so that an idle service
// is seldom woken.
constexpr std::chrono::milliseconds kStuckAfter{10};
constexpr std::chrono::milliseconds kWatchInterval{5};
constexpr std::chrono::milliseconds kIdleWatchInterval{100};
constexpr int kQuietWatches = 100;

// The event data of the descriptors that are not connections. A
// connection's events carry its slot and the slot's generation (EventData).
constexpr uint64_t kListenerTag = ~uint64_t{0};
constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;
constexpr uint64_t kTimerTag = ~uint64_t{0} - 2;

uint64_t EventData(uint32_t slot, uint32_t generation) {
  return (uint64_t{generation} << 32) | slot;
}

// Bytes written to the socket that the peer has not acknowledged yet (the
// send queue); -1 when the kernel does not say. A reply's bytes can sit in a
// large send buffer for minutes while a slow reader takes them, without the
// socket ever becoming writable: the queue shrinking is the client's progress.
int UnsentBytes(int fd) {
  int unsent = 0;
  return ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : -1;
}

// Sends a short reply on a non-blocking socket as far as it goes at once.
void SendShort(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The buffers receives go into (pool.h), shared by the threads: a thread
// takes one for an event (its receives and their parse) and gives it back
// before it waits again. A buffer's pages are touched as far as receives
// filled them.
class ReceiveBuffers {
 public:
  // The calling thread's buffer for the event it serves.
  static char* Mine() {
    if (!mine_) mine_ = Take();
    return mine_.get();
  }
  // The calling thread is done with its event.
  static void GiveBackMine() {
    if (mine_) Kept().Give(std::move(mine_));
  }
  // One buffer, its pages touched, ready for the first receives (unless
  // one is ready already).
  static void Prepare() {
    if (Kept().Holds([](const Buffer&) { return true; })) return;
    Buffer buffer = Take();
    std::fill_n(buffer.get(), kReadBytes, '\0');
    Kept().Give(std::move(buffer));
  }

 private:
  using Buffer = std::unique_ptr<char[]>;
  static Pool<Buffer>& Kept() {
    // As many as threads give back: one per thread at most.
    static auto* const kept = new Pool<Buffer>(std::numeric_limits<size_t>::max());
    return *kept;
  }
  static Buffer Take() {
    if (std::optional<Buffer> kept = Kept().Take()) return std::move(*kept);
    return Buffer(new char[kReadBytes]);
  }

  static thread_local Buffer mine_;
};

thread_local ReceiveBuffers::Buffer ReceiveBuffers::mine_;

FramingLimits Limits(const ServerOptions& o) {
  return FramingLimits{o.max_request_line_bytes, o.max_header_line_bytes, o.max_head_bytes,
                       o.max_body_bytes};
}

}  // namespace

struct ConnectionLoop::Connection {
  enum class State {
    kReading,   // waiting for (the rest of) a request, or its request being answered
    kWriting,   // its reply is being written
    kDraining,  // refused and half-closed, its input dropped
  };
  Connection(int fd, std::string peer, const FramingLimits& limits)
      : fd(fd), peer(std::move(peer)), parser(limits) {}
  const int fd;
  const std::string peer;  // its address as logs write it
  uint32_t slot = 0;       // its place in the reader's table
  // The slot's generation as of the last claim: what its next arming carries.
  uint32_t generation = 0;
  State state = State::kReading;
  std::string in;  // received, not yet parsed
  // What the last receive brought, still in the thread's buffer, when
  // nothing was left over before it: parsed from there, and only what the
  // parser leaves is copied into `in`.
  std::string_view fresh;
  RequestParser parser;
  Clock::time_point deadline;
  Clock::time_point request_start;
  size_t served = 0;
  // Bytes received since the last reply ended (or since it opened): what
  // it has sent of the request in progress, for choosing whom to close at
  // the cap.
  uint64_t request_bytes = 0;
  // When it opened or its last reply ended: of two idle connections the
  // one idle longer makes room first, so a client that has just connected
  // is not closed before it could send.
  Clock::time_point idle_since;
  bool peer_closed = false;
  bool registered = false;  // in the epoll set
  // The last receive filled the buffer, and how many receives this turn made.
  bool read_full = false;
  int reads = 0;
  std::unique_ptr<Exchange> exchange;
  ReplyWriter writer;
  // When the reply last made progress, and the send queue then (UnsentBytes).
  Clock::time_point last_progress;
  int unsent_at_progress = -1;
};

// One epoll set, the connections in it, and the threads that serve them.
//
// Who may touch a connection: the thread that holds its slot, and nobody
// else. A thread comes to hold a slot by claiming it for an event that
// carries the slot's current generation (Claim), by accepting the
// connection, or at a deadline or a stop, always under mu_; it lets go by
// arming the connection in the set (Park) or closing it. Armings are one-shot,
// so each gives at most one event; a slot taken other than by its own event
// (a deadline, a stop) or freed gets a new generation, and an event of an
// earlier arming that is still on its way is then stale and dropped. The
// table, the deadlines of the connections nobody holds and the reader's own
// state are guarded by mu_.
class ConnectionLoop::Reader {
 public:
  explicit Reader(ConnectionLoop* loop);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool Start();
  // Starts the reader's `count` threads, the first kServingThreads of them
  // serving and the others as spares.
  void StartThreads(size_t count);
  void JoinThreads();
  // Calls in a spare for every thread that has been busy with one event for
  // kStuckAfter or more; true when any thread was busy.
  bool ReplaceStuck(Clock::time_point now);
  // After Stop: every thread of the reader looks at it.
  void Wake();

  // One of the reader's connections that nobody holds, and what closing it
  // would take from its client (lower ranks lose less): refused and
  // draining, idle between requests, then a request part sent (ranked by
  // the bytes it sent). A connection writing a reply is never one.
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
  // The connection that loses least by being closed (of equals, the one
  // idle longest); nullopt when none can be.
  std::optional<Victim> Cheapest();
  // Closes the connection Cheapest would name now; false when there is none.
  bool EvictCheapest();

 private:
  // What the thread that holds a connection does next with it.
  enum class Step { kRead, kParse, kHandle, kWrite, kExpire, kLetGo };

  // What the watchdog knows of one thread.
  struct ThreadState {
    // Since when the thread has been busy with one event (nanoseconds of
    // the steady clock), 0 while it waits.
    std::atomic<int64_t> busy_since{0};
    // A spare was called in for it: it becomes a spare once it is done.
    std::atomic<bool> replaced{false};
  };

  // One thread: serves until the loop stops and the reader's connections
  // are done.
  void Serve(ThreadState* me, bool spare);
  // Waits until a spare is wanted (true) or the reader is done (false).
  bool WaitAsSpare();
  // The reader is done: the spares end.
  void EndSpares();

  struct Slot {
    Connection* conn = nullptr;
    // Goes up whenever the slot changes hands other than by its own event,
    // and when it is freed: events of earlier armings are then stale.
    uint32_t generation = 0;
    bool held = false;
    // Its event came while the holder was still letting it go (Park).
    bool pending = false;
  };

  // Under mu_: the victim rank of an unheld connection; -1 when it writes a reply.
  static int VictimRank(const Connection& conn);
  std::optional<Victim> CheapestLocked() const;

  // The connection an event is for, now held by the caller; null when the
  // event is stale, or when the holder is letting it go (then it serves
  // the event itself).
  Connection* Claim(uint64_t data);
  // Under mu_: the connection of `slot`, which nobody holds, is now the
  // caller's.
  void TakeLocked(Slot& slot);
  // Places an accepted connection in this reader.
  void Adopt(Connection* conn);
  // Takes a held connection through its steps until it is let go.
  void Process(Connection* conn, Step step);
  Step Read(Connection* conn);
  Step Drain(Connection* conn);
  // Parses what has arrived.
  Step Advance(Connection* conn);
  // Routes the request and makes its reply ready to write.
  Step Handle(Connection* conn);
  Step Write(Connection* conn);
  // The stream's next piece; false when the producer failed.
  bool ProducePiece(Connection* conn);
  // The reply is over (`sent`: all of it went out); the connection reads
  // its next request or ends.
  Step EndReply(Connection* conn, bool sent);
  Step Refuse(Connection* conn, int status);
  // The connection's deadline has passed.
  Step Expire(Connection* conn);
  // Lets the connection go until one of `events` comes.
  Step Park(Connection* conn, uint32_t events);
  Step Close(Connection* conn);
  // The reply moved on: its no-progress time starts again.
  void MarkProgress(Connection* conn);
  // How often a reply that waits looks at its send queue.
  Clock::duration QueueCheckInterval() const;
  // Under mu_, at a writing connection's check time: true when the client
  // has taken no byte (none written, none gone from the send queue) for the
  // write time-out; otherwise sets the next check.
  bool ReplyStalled(Connection* conn, Clock::time_point now);
  void Accept();
  bool ListenerOnLocked();
  void OnTimer();
  // True when this thread is done.
  bool OnWake();

  ConnectionLoop* const loop_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int timer_fd_ = -1;

  std::mutex mu_;
  std::vector<Slot> slots_;             // guarded by mu_
  std::vector<uint32_t> free_slots_;    // guarded by mu_
  size_t live_ = 0;                     // connections; guarded by mu_
  bool listener_on_ = false;            // guarded by mu_
  Clock::time_point resume_accepting_;  // guarded by mu_
  bool stop_seen_ = false;              // guarded by mu_
  bool wake_on_ = false;                // the wake descriptor is in the set; guarded by mu_

  std::vector<std::unique_ptr<ThreadState>> thread_states_;  // fixed once started
  std::vector<std::unique_ptr<WorkerThread>> threads_;
  std::mutex spare_mu_;
  std::condition_variable spare_wanted_;
  size_t spare_calls_ = 0;   // spares wanted and not yet come; guarded by spare_mu_
  bool spares_end_ = false;  // guarded by spare_mu_
};

ConnectionLoop::Reader::Reader(ConnectionLoop* loop) : loop_(loop) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

ConnectionLoop::Reader::~Reader() {
  for (int fd : {epoll_fd_, wake_fd_, timer_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool ConnectionLoop::Reader::Start() {
  if (epoll_fd_ < 0 || wake_fd_ < 0 || timer_fd_ < 0) return false;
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
  std::lock_guard<std::mutex> lock(mu_);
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
    if (since == 0 || since > stuck_before || state->replaced.load()) continue;
    state->replaced = true;
    {
      std::lock_guard<std::mutex> lock(spare_mu_);
      ++spare_calls_;
    }
    spare_wanted_.notify_one();
  }
  return busy;
}

bool ConnectionLoop::Reader::WaitAsSpare() {
  std::unique_lock<std::mutex> lock(spare_mu_);
  spare_wanted_.wait(lock, [this] { return spares_end_ || spare_calls_ > 0; });
  if (spares_end_) return false;
  --spare_calls_;
  return true;
}

void ConnectionLoop::Reader::EndSpares() {
  {
    std::lock_guard<std::mutex> lock(spare_mu_);
    spares_end_ = true;
  }
  spare_wanted_.notify_all();
}

void ConnectionLoop::Reader::Serve(ThreadState* me, bool spare) {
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
    } else if (data == kWakeTag) {
      if (OnWake()) {
        EndSpares();
        return;
      }
    } else if (Connection* conn = Claim(data)) {
      const bool writing = conn->state == Connection::State::kWriting;
      Process(conn, writing ? Step::kWrite : Step::kRead);
    }
    ReceiveBuffers::GiveBackMine();
    me->busy_since.store(0, std::memory_order_relaxed);
    // A spare has taken this thread's place meanwhile: it is a spare now.
    if (me->replaced.exchange(false) && !WaitAsSpare()) return;
  }
}

ConnectionLoop::ConnectionLoop(int listener, const ServerOptions& options, RequestHandler* handler)
    : listener_(listener), options_(options), handler_(handler) {
  for (size_t i = 0; i < std::max<size_t>(1, options_.readers); ++i) {
    readers_.push_back(std::make_unique<Reader>(this));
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

ConnectionLoop::Connection* ConnectionLoop::Reader::Claim(uint64_t data) {
  const auto index = static_cast<uint32_t>(data);
  const auto generation = static_cast<uint32_t>(data >> 32);
  std::lock_guard<std::mutex> lock(mu_);
  if (index >= slots_.size()) return nullptr;
  Slot& slot = slots_[index];
  if (slot.conn == nullptr || slot.generation != generation) return nullptr;
  if (slot.held) {
    slot.pending = true;
    return nullptr;
  }
  slot.held = true;
  return slot.conn;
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
  std::lock_guard<std::mutex> lock(mu_);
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
    std::lock_guard<std::mutex> lock(mu_);
    const std::optional<Victim> victim = CheapestLocked();
    if (!victim) return false;
    Slot& slot = slots_[victim->slot];
    conn = slot.conn;
    TakeLocked(slot);
  }
  Close(conn);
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

void ConnectionLoop::Reader::Adopt(Connection* conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_slots_.empty()) {
      conn->slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      conn->slot = free_slots_.back();
      free_slots_.pop_back();
    }
    Slot& slot = slots_[conn->slot];
    slot.conn = conn;
    TakeLocked(slot);
    ++live_;
  }
  // Its first bytes may come before the slot is let go: they are served here.
  const Step step = Park(conn, EPOLLIN);
  if (step != Step::kLetGo) Process(conn, step);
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
        std::lock_guard<std::mutex> lock(mu_);
        if (listener_on_) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, loop_->listener_, nullptr);
        listener_on_ = false;
        resume_accepting_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    // At the cap, the connection that loses least makes room (MakeRoom).
    if (loop_->stopping_ ||
        (loop_->open_.load() >= loop_->options_.max_connections && !loop_->MakeRoom())) {
      ::close(fd);
      continue;
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    auto* conn = new Connection(fd, AddressText(peer, peer_length), Limits(loop_->options_));
    ++loop_->open_;
    conn->idle_since = Clock::now();
    conn->deadline = conn->idle_since + loop_->options_.keep_alive_timeout;
    // Dealt out in turn: the reader whose thread was woken for the listener
    // is not always the one with the fewest connections, and the kernel
    // tends to wake the same one.
    const size_t turn = loop_->next_reader_.fetch_add(1, std::memory_order_relaxed);
    loop_->readers_[turn % loop_->readers_.size()]->Adopt(conn);
  }
}

void ConnectionLoop::Reader::Process(Connection* conn, Step step) {
  conn->reads = 0;
  while (step != Step::kLetGo) {
    switch (step) {
      case Step::kRead:
        step = conn->state == Connection::State::kDraining ? Drain(conn) : Read(conn);
        break;
      case Step::kParse:
        step = Advance(conn);
        break;
      case Step::kHandle:
        step = Handle(conn);
        break;
      case Step::kWrite:
        step = Write(conn);
        break;
      case Step::kExpire:
        step = Expire(conn);
        break;
      case Step::kLetGo:
        break;
    }
  }
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Read(Connection* conn) {
  // Received into the thread's buffer first, so that a connection holds only
  // the bytes it sent, not a read buffer of its own.
  char* const buffer = ReceiveBuffers::Mine();
  ssize_t n;
  do {
    n = ::recv(conn->fd, buffer, kReadBytes, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Park(conn, EPOLLIN);
    return Close(conn);
  }
  if (n == 0) conn->peer_closed = true;
  conn->request_bytes += static_cast<uint64_t>(n);
  const std::string_view got(buffer, static_cast<size_t>(n));
  if (conn->in.empty()) {
    conn->fresh = got;
  } else {
    conn->in.append(got);
  }
  conn->read_full = got.size() == kReadBytes;
  ++conn->reads;
  return Step::kParse;
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Drain(Connection* conn) {
  char drop[16 * 1024];
  ssize_t n;
  do {
    n = ::recv(conn->fd, drop, sizeof(drop), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return Park(conn, EPOLLIN);
  return Close(conn);
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Advance(Connection* conn) {
  RequestParser& parser = conn->parser;
  const bool was_started = parser.started();
  size_t used = 0;
  const bool from_fresh = conn->in.empty();
  const RequestParser::Progress progress =
      parser.Feed(from_fresh ? conn->fresh : std::string_view(conn->in), &used, conn->peer_closed);
  if (from_fresh) {
    conn->in.assign(conn->fresh.substr(used));
    conn->fresh = {};
  } else {
    conn->in.erase(0, used);
  }
  if (!was_started && (parser.started() || progress == RequestParser::Progress::kComplete)) {
    conn->request_start = Clock::now();
    conn->deadline = conn->request_start + loop_->options_.read_timeout;
  }
  switch (progress) {
    case RequestParser::Progress::kNeedMore:
      if (parser.TakeContinueRequest()) SendShort(conn->fd, kContinue);
      if (conn->peer_closed) return Close(conn);
      // More is likely waiting right behind a full buffer.
      if (conn->read_full && conn->reads < kReadRounds) return Step::kRead;
      return Park(conn, EPOLLIN);
    case RequestParser::Progress::kRefused:
      if (!was_started && !parser.started()) return Close(conn);  // it ended before a request
      return Refuse(conn, parser.refusal_status());
    case RequestParser::Progress::kComplete:
      return Step::kHandle;
  }
  return Close(conn);
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Handle(Connection* conn) {
  conn->exchange = std::make_unique<Exchange>();
  Exchange* ex = conn->exchange.get();
  ex->request = conn->parser.TakeRequest();
  ex->fd = conn->fd;
  ex->peer = &conn->peer;
  ex->arrived = Clock::now();
  ex->last = loop_->stopping_ || conn->peer_closed ||
             conn->served + 1 >= loop_->options_.keep_alive_max_count;
  loop_->handler_->Handle(ex);
  const ReplyEnd end = DecideReplyEnd(ex->request.version_minor, ex->request.keep_alive, ex->last,
                                      ex->reply.body == Reply::Body::kStream);
  ex->last = end.close;
  const DateText date = CurrentReplyDate();
  const HeadFraming framing{end.close,
                            end.announce_keep_alive,
                            end.chunked,
                            static_cast<long>(loop_->options_.keep_alive_timeout.count()),
                            loop_->options_.keep_alive_max_count,
                            date.view()};
  conn->writer.Start(ReplyHead(&ex->reply, framing), &ex->reply, ex->request.method == "HEAD",
                     end.chunked);
  // A reply of bytes is as good as sent: its lines and its access line go
  // out now. A file or streamed reply may take long: the lines logged so far
  // go out now, the access line when the reply is over.
  if (ex->reply.body == Reply::Body::kBytes) {
    loop_->handler_->Finish(ex);
  } else {
    ex->logs.Write();
  }
  // The time the handler took does not count against the client.
  MarkProgress(conn);
  conn->state = Connection::State::kWriting;
  return Step::kWrite;
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Write(Connection* conn) {
  bool progressed = false;
  const ReplyWriter::Result result = conn->writer.Write(conn->fd, &progressed);
  // The time-out counts from the last byte the client accepted.
  if (progressed) MarkProgress(conn);
  switch (result) {
    case ReplyWriter::Result::kBlocked:
    case ReplyWriter::Result::kYield:
      return Park(conn, EPOLLOUT);
    case ReplyWriter::Result::kNeedPiece:
      return ProducePiece(conn) ? Step::kWrite : EndReply(conn, false);
    case ReplyWriter::Result::kFailed:
      return EndReply(conn, false);
    case ReplyWriter::Result::kDone:
      return EndReply(conn, true);
  }
  return EndReply(conn, false);
}

bool ConnectionLoop::Reader::ProducePiece(Connection* conn) {
  Exchange* ex = conn->exchange.get();
  std::string piece;
  bool more = false;
  bool ok = true;
  {
    // What the producer logs belongs to the request.
    base::LogCapture capture(&ex->logs);
    try {
      base::StatusOr<bool> r = (*ex->reply.next)(&piece);
      ok = r.ok();
      more = ok && *r;
    } catch (...) {
      ok = false;
    }
  }
  // The producer is released once it has no more to give, and what the
  // request logged goes out before the reply's last bytes do, so that a
  // client that has read the whole reply finds the lines of its request
  // written (its access line follows when the reply is over).
  if (!ok || !more) ex->reply.next.reset();
  if (!ok) return false;
  if (!more) ex->logs.Write();
  conn->writer.AddPiece(std::move(piece), !more);
  // The time the producer took does not count against the client.
  MarkProgress(conn);
  return true;
}

void ConnectionLoop::Reader::MarkProgress(Connection* conn) {
  conn->last_progress = Clock::now();
  conn->unsent_at_progress = -1;  // looked at only once the reply waits
  conn->deadline = conn->last_progress + QueueCheckInterval();
}

Clock::duration ConnectionLoop::Reader::QueueCheckInterval() const {
  return std::min<Clock::duration>(kQueueCheckInterval, loop_->options_.write_timeout / 4);
}

bool ConnectionLoop::Reader::ReplyStalled(Connection* conn, Clock::time_point now) {
  const int unsent = UnsentBytes(conn->fd);
  if (unsent >= 0 && conn->unsent_at_progress >= 0 && unsent < conn->unsent_at_progress) {
    conn->last_progress = now;
  }
  conn->unsent_at_progress = unsent;
  const Clock::time_point cut = conn->last_progress + loop_->options_.write_timeout;
  if (now >= cut) return true;
  conn->deadline = std::min<Clock::time_point>(now + QueueCheckInterval(), cut);
  return false;
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::EndReply(Connection* conn, bool sent) {
  std::unique_ptr<Exchange> ex = std::move(conn->exchange);
  if (ex->reply.body != Reply::Body::kBytes) loop_->handler_->Finish(ex.get());
  // A stream cut short releases its producer here.
  ex->reply.next.reset();
  const bool close = !sent || ex->last || loop_->stopping_;
  ReuseBody(std::move(ex->request.body));
  ex.reset();
  ++conn->served;
  if (close) return Close(conn);
  conn->state = Connection::State::kReading;
  conn->deadline = Clock::now() + loop_->options_.keep_alive_timeout;
  conn->read_full = false;
  conn->request_bytes = conn->in.size();
  conn->idle_since = Clock::now();
  // A pipelined request may have arrived with the one before.
  if (!conn->in.empty()) return Step::kParse;
  return Park(conn, EPOLLIN);
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Refuse(Connection* conn, int status) {
  SendShort(conn->fd, RefusalReply(status, CurrentReplyDate().view()));
  Refusal r;
  r.status = status;
  r.method = conn->parser.method();
  r.target = conn->parser.target();
  r.client = ClientAddress(conn->parser.forwarded_for(), conn->parser.real_ip(), conn->peer);
  r.latency = Clock::now() - conn->request_start;
  loop_->handler_->Refused(r);
  ::shutdown(conn->fd, SHUT_WR);
  conn->state = Connection::State::kDraining;
  conn->in.clear();
  conn->in.shrink_to_fit();
  conn->deadline = Clock::now() + kDrainTime;
  return Park(conn, EPOLLIN);
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Expire(Connection* conn) {
  switch (conn->state) {
    case Connection::State::kReading:
      // An idle connection ends without a word.
      return conn->parser.started() ? Refuse(conn, 408) : Close(conn);
    case Connection::State::kWriting:
      return EndReply(conn, false);
    default:
      return Close(conn);
  }
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Park(Connection* conn, uint32_t events) {
  // Once the loop stops, a connection waiting for a request ends.
  if (loop_->stopping_ && conn->state == Connection::State::kReading) return Close(conn);
  // Armed while still held, so that nobody else can close it meanwhile; an
  // event that comes before the slot is let go is this thread's to serve.
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = EventData(conn->slot, conn->generation);
  const int op = conn->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(epoll_fd_, op, conn->fd, &ev) != 0) {
    if (conn->state == Connection::State::kWriting) return EndReply(conn, false);
    return Close(conn);
  }
  conn->registered = true;
  bool stopped_under_it = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Slot& slot = slots_[conn->slot];
    // A stop that came meanwhile passed over it while it was held.
    stopped_under_it = stop_seen_ && conn->state == Connection::State::kReading;
    if (!slot.pending && !stopped_under_it) {
      slot.held = false;
      return Step::kLetGo;
    }
    slot.pending = false;
  }
  if (stopped_under_it) return Close(conn);
  return conn->state == Connection::State::kWriting ? Step::kWrite : Step::kRead;
}

ConnectionLoop::Reader::Step ConnectionLoop::Reader::Close(Connection* conn) {
  if (conn->registered) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn->fd, nullptr);
  ::shutdown(conn->fd, SHUT_RDWR);
  ::close(conn->fd);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Slot& slot = slots_[conn->slot];
    slot.conn = nullptr;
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
  delete conn;
  return Step::kLetGo;
}

void ConnectionLoop::Reader::OnTimer() {
  uint64_t ticks = 0;
  // Another thread may have taken this tick already.
  if (::read(timer_fd_, &ticks, sizeof(ticks)) != static_cast<ssize_t>(sizeof(ticks))) return;
  const Clock::time_point now = Clock::now();
  std::vector<Connection*> expired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!listener_on_ && !stop_seen_ && now >= resume_accepting_) ListenerOnLocked();
    for (Slot& slot : slots_) {
      Connection* conn = slot.conn;
      if (conn == nullptr || slot.held || now < conn->deadline) continue;
      // Bytes that left the send queue are progress too: the slow reader
      // keeps its connection, a stalled one does not.
      if (conn->state == Connection::State::kWriting && !ReplyStalled(conn, now)) continue;
      TakeLocked(slot);
      expired.push_back(conn);
    }
  }
  for (Connection* conn : expired) Process(conn, Step::kExpire);
}

bool ConnectionLoop::Reader::OnWake() {
  std::vector<Connection*> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stop_seen_) {
      // No more connections come in; those waiting for a request end now,
      // and the replies in progress are finished (as their connection's
      // last).
      stop_seen_ = true;
      if (listener_on_) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, loop_->listener_, nullptr);
      listener_on_ = false;
      for (Slot& slot : slots_) {
        Connection* conn = slot.conn;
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
  std::lock_guard<std::mutex> lock(mu_);
  if (live_ == 0) return true;
  // Replies are still being written: the threads wait for them without
  // being woken again until the last connection closes (Close).
  if (wake_on_) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, wake_fd_, nullptr);
  wake_on_ = false;
  return false;
}

}  // namespace web::internal
