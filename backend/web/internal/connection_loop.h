// The event loop that owns every connection.
//
// Connections are shared out among a few readers, each an epoll set served
// by several threads. A thread waits for one event at a time; the
// connection the event is for is then that thread's alone (its slot is
// claimed, and it is armed in the set again only when the thread lets it
// go), so the thread reads and parses what arrived and, once a request has
// fully arrived, routes it and describes its reply (exchange.h) itself,
// then writes the reply without blocking as far as the socket takes it. A
// reply the socket cannot take at once, an idle connection and a request
// still trickling in wait in the set, holding no thread; a handler that
// takes long holds only its own thread while the reader's others go on
// serving. No request crosses from one thread to another, so a small
// request costs no thread hand-over. The handlers of heavy routes run on a
// bounded share of each reader's threads (heavy_share.h): a heavy request
// beyond it waits in line holding no thread, and is handed to a thread of
// its reader (through the reader's resume descriptor) when a heavy handler
// ends, so that a burst of heavy requests leaves the other threads to light
// ones.
//
// The loop's parts: connection_reader.h (a reader: its set, the listener,
// the timer, a stop, the sockets), slot_table.h (who holds a connection),
// thread_crew.h (the threads and their spares); connection.h (a connection)
// and connection_steps.h (what is done for a connection: read, parse,
// handle, write, on any ConnectionIo).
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
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web/internal/exchange.h"
#include "web/server.h"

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
  // Decides the request's route (what Handle then runs) as soon as it has
  // arrived; true when the route is heavy (RouteLoad::kHeavy): its handler
  // then waits for a place of the heavy share before it runs.
  virtual bool Route(Exchange* exchange) = 0;
  // Runs the route Route decided and describes the reply in
  // exchange->reply, with what the reply's head says of the connection.
  virtual void Handle(Exchange* exchange) = 0;
  // Once the reply is written, or the connection ended under it: the
  // request's lines and its access line. For a reply of bytes right after
  // Handle, before the reply is written; for a file or streamed reply when
  // it is over (its handler's lines were written when the handler
  // returned).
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
  class Reader;

  // At the connection cap: closes the open connection whose client loses
  // least by it (Reader::Cheapest), so that a new one is served; false when
  // every connection is busy writing a reply or held by a thread.
  bool MakeRoom();

  const int listener_;
  const ServerOptions& options_;
  RequestHandler* const handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> next_reader_{0};  // the reader of the next accepted connection
  std::vector<std::unique_ptr<Reader>> readers_;
};

}  // namespace web::internal
