// Internal to the HTTP layer: the loop that owns every connection while a
// request arrives on it. A few reader threads accept connections and read
// them (epoll), parsing each request (request_parser.h) within its
// limits and time bounds; only a request that has fully arrived goes to a
// worker thread, which answers it and gives the connection back for its
// next request. Idle and slow clients therefore never hold a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "web/request_parser.h"

namespace httplib {
class ThreadPool;
}

namespace web::internal {

struct LoopOptions {
  size_t readers = 1;
  size_t threads = 1;
  size_t keep_alive_max_count = 1;
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds request_timeout{0};
  size_t max_connections = 0;
  FramingLimits limits;
};

// What the loop knows of a request it answers itself (a refusal or a
// time-out), for its access line.
struct Refusal {
  int status = 0;
  std::string method;
  std::string target;
  std::string client;
  std::chrono::nanoseconds latency{0};
};

class ConnectionLoop {
 public:
  // Answers one request on fd from a worker thread, as the engine's text
  // (engine_request.h); `last`: the
  // connection ends after it; `arrived`: when its last byte came. True when
  // the connection carries on.
  using ServeFn = std::function<bool(int fd, std::string request, bool last,
                                     std::chrono::steady_clock::time_point arrived)>;
  using RefusalFn = std::function<void(const Refusal&)>;

  ConnectionLoop(int listener, LoopOptions options, ServeFn serve, RefusalFn refused);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Serves until Stop(), then waits for the requests in progress. False when
  // the loop could not start.
  bool Run();
  // Safe from any thread, before or during Run.
  void Stop();

 private:
  struct Connection;

  // One thread's share of the connections: it accepts some, reads them, and
  // takes them back from the workers between requests.
  class Reader {
   public:
    explicit Reader(ConnectionLoop* loop);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool Start();
    // Serves until the loop stops, then closes what it reads.
    void Loop();
    void Wake();

   private:
    // Hands a request that has fully arrived to a worker, which answers it
    // and gives the connection back.
    void Work(Connection* conn, std::string request);
    // On the worker: answers requests on the connection while they come
    // without pause, then gives it back (or closes it).
    void Serve(Connection* conn, std::string request,
               std::chrono::steady_clock::time_point arrived);
    // On the worker: true when bytes of the next request are at hand or
    // arrive within a short grace time (they are then in conn->in).
    bool NextComesSoon(Connection* conn);
    void CloseOnWorker(Connection* conn);
    bool ListenerOn();
    void Accept();
    void Read(Connection* conn);
    void Advance(Connection* conn);
    void Arm(Connection* conn, bool first);
    // Answers with a refusal, logs it and closes the connection once the
    // client has had time to read it.
    void Refuse(Connection* conn, Refusal refusal);
    // The refusal of the request the connection's parser is reading.
    Refusal RefusalOf(Connection* conn, int status) const;
    // The request the parser holds, as the engine's text; false when it
    // cannot be (conn->refusal is then set).
    bool TakeEngineRequest(Connection* conn, std::string* request) const;
    void Close(Connection* conn);
    void TakeReturned();
    void Sweep();

    ConnectionLoop* const loop_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    bool listener_paused_ = false;
    std::chrono::steady_clock::time_point resume_accepting_;
    std::unordered_set<Connection*> reading_;  // used by this reader's thread
    std::vector<char> read_buffer_;            // used by this reader's thread

    std::mutex mu_;
    bool ended_ = false;                 // guarded by mu_
    std::vector<Connection*> returned_;  // guarded by mu_
  };

  const int listener_;
  const LoopOptions options_;
  const ServeFn serve_;
  const RefusalFn refused_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};
  std::vector<std::unique_ptr<Reader>> readers_;
  std::unique_ptr<httplib::ThreadPool> workers_;
};

}  // namespace web::internal
