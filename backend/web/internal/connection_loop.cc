#include <condition_variable>
#include <thread>

#include "base/thread_annotations.h"
#include "web/internal/connection_reader.h"
#include "web/internal/kept_bodies.h"
#include "web/internal/receive_buffers.h"

namespace web::internal {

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
  struct {  // the threads have ended: the watchdog ends too
    base::Mutex mu;
    std::condition_variable_any cv;
    bool done DS_GUARDED_BY(mu) = false;
  } end;
  std::thread watchdog([&] {
    base::MutexLock lock(&end.mu);
    std::chrono::milliseconds interval = kWatchInterval;
    int quiet = 0;
    while (true) {
      const Clock::time_point until = Clock::now() + interval;
      while (!end.done && Clock::now() < until) end.cv.wait_until(end.mu, until);
      if (end.done) break;
      const Clock::time_point now = Clock::now();
      bool busy = false;
      for (auto& reader : readers_) busy = reader->ReplaceStuck(now) || busy;
      quiet = busy ? 0 : quiet + 1;
      interval = quiet >= kQuietWatches ? kIdleWatchInterval : kWatchInterval;
    }
  });
  for (auto& reader : readers_) reader->JoinThreads();  // once the loop has stopped
  {
    base::MutexLock lock(&end.mu);
    end.done = true;
  }
  end.cv.notify_one();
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

}  // namespace web::internal
