// Internal to the HTTP layer: the event loop that owns every connection. A
// few loop threads accept connections and read them (epoll), parsing each
// request (request_parser.h) within its limits and time bounds; a request
// that has fully arrived goes to a worker thread, which routes it and
// describes its reply (exchange.h) and is free again at once; the loop
// writes the reply without blocking, asks a worker for each later piece of
// a streamed reply when the ones before are sent, and reads the next
// request. Idle, slow and stalled clients therefore never hold a worker.
//
// Time bounds: a connection without a request that sends nothing for the
// keep-alive time-out is closed; a request whose head and body take longer
// than the read time-out is answered 408; a reply of which the client
// accepts no byte for the write time-out ends the connection, while one
// whose bytes keep moving, however slowly, is never cut.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "web/exchange.h"
#include "web/server.h"
#include "web/worker_pool.h"

namespace web::internal {

// What the loop knows of a request it answers itself (a refusal or a
// time-out), for its access line.
struct Refusal {
  int status = 0;
  std::string method;
  std::string target;
  std::string client;
  std::chrono::nanoseconds latency{0};
};

// What the loop asks of the server for each request.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // On a worker: routes the request and describes its reply in
  // exchange->reply, with what the reply's head says of the connection.
  virtual void Handle(Exchange* exchange) = 0;
  // Once the reply is written, or the connection ended under it: the
  // request's lines and its access line. On the worker for a reply of bytes
  // (before it is written), on the loop for a file or streamed reply (whose
  // handler's lines were written when the handler returned).
  virtual void Finish(Exchange* exchange) = 0;
  // A request the loop answered itself.
  virtual void Refused(const Refusal& refusal) = 0;
};

class ConnectionLoop {
 public:
  // `listener`: a bound, listening, non-blocking socket, owned by the caller.
  ConnectionLoop(int listener, const ServerOptions& options, RequestHandler* handler);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Serves until Stop(), then finishes the replies in progress. False when
  // the loop could not start.
  bool Run();
  // Safe from any thread, before or during Run.
  void Stop();

 private:
  struct Connection;

  // One thread's share of the connections: it accepts some, reads them,
  // writes their replies, and takes them back from the workers.
  class Reader {
   public:
    explicit Reader(ConnectionLoop* loop);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool Start();
    // Serves until the loop stops and its connections are done.
    void Loop();
    void Wake();

   private:
    bool ListenerOn();
    void Accept();
    void OnEvent(Connection* conn);
    void Read(Connection* conn);
    // Parses what has arrived; a complete request goes to a worker.
    void Advance(Connection* conn);
    void Dispatch(Connection* conn, ParsedRequest request);
    // On a worker: the request handled, its reply made ready to write.
    void HandleOnWorker(Connection* conn);
    // On a worker: the stream's next piece.
    void ProducePiece(Connection* conn);
    // From a worker: the connection is the loop's again.
    void GiveBack(Connection* conn);
    void TakeReturned();
    void Write(Connection* conn);
    // The reply moved on: its no-progress time starts again.
    void MarkProgress(Connection* conn);
    // How often a reply that waits looks at its send queue.
    std::chrono::steady_clock::duration QueueCheckInterval() const;
    // At a writing connection's check time: true when the client has taken
    // no byte (none written, none gone from the send queue) for the write
    // time-out; otherwise sets the next check.
    bool ReplyStalled(Connection* conn, std::chrono::steady_clock::time_point now);
    // The reply is over (`sent`: all of it went out); the connection reads
    // its next request or ends.
    void EndReply(Connection* conn, bool sent);
    void Arm(Connection* conn, uint32_t events);
    void Refuse(Connection* conn, int status);
    void Close(Connection* conn);
    void Sweep();
    void CloseIdle();

    ConnectionLoop* const loop_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    bool listener_on_ = false;
    std::chrono::steady_clock::time_point resume_accepting_;
    std::unordered_set<Connection*> connections_;  // used by this reader's thread
    std::vector<char> read_buffer_;                // used by this reader's thread

    std::mutex mu_;
    std::vector<Connection*> returned_;  // guarded by mu_
  };

  const int listener_;
  const ServerOptions& options_;
  RequestHandler* const handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};
  std::vector<std::unique_ptr<Reader>> readers_;
  std::unique_ptr<WorkerPool> workers_;
};

}  // namespace web::internal
