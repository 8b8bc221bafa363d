// The HTTP server: accepts connections, routes each request through the
// Router with the request log and crash recovery around every handler
// (fallback included), and writes one access line per request.
//
//   web::Server server;
//   server.router().SetFallback(NoRoute);
//   server.router().Get("/repos", handlers::GetRepos);
//   server.router().LogRoutes();
//   base::Status st = server.Listen("", 3000);  // blocks while serving
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "web/router.h"

namespace web {

namespace internal {
class ConnectionLoop;
}

// Every limit and time a client can meet. Connections wait in a few event
// loops and hold no thread while they wait: a slow, idle or stalled client
// costs a descriptor and a little memory, never a thread. A thread takes a
// connection only while something can be done for it (bytes arrived, the
// socket can take more of a reply), and routes a request that has fully
// arrived itself. Every refusal below is answered with a JSON error body
// ({"error":"..."}, docs/API.md lists them) and "Connection: close",
// written to the access log, and ends the connection.
struct ServerOptions {
  // Threads that serve connections, and so the requests answered at once;
  // they are shared out evenly among the readers. Two of each reader's wait
  // for its events; the others are spares, called in when a thread has been
  // busy with one event (a handler that waits, say) for 10 ms.
  size_t threads = 128;
  // Threads that may run handlers of heavy routes (RouteLoad::kHeavy) at
  // once, shared out evenly among the readers (at least one each); a heavy
  // request beyond them waits, holding no thread, until one of them is done.
  size_t heavy_threads = 16;
  // Event loops (epoll sets), each with its share of the connections and
  // of the threads.
  size_t readers = 4;
  // Requests answered on one connection; the last reply says "Connection: close".
  size_t keep_alive_max_count = 100;
  // A connection (new, or between two requests) that sends no byte of a
  // request for this long is closed without an answer.
  std::chrono::seconds keep_alive_timeout{5};
  // From the first byte of a request until its head and body have all
  // arrived, however slowly they trickle in; past it: 408 Request Timeout.
  std::chrono::seconds read_timeout{30};
  // A reply of which the client accepts no byte for this long (a client
  // that stops reading) ends the connection; a long download that keeps
  // moving, however slowly, is never cut.
  std::chrono::milliseconds write_timeout{60000};
  // Request bodies: every route takes a small JSON body or none. A longer
  // Content-Length is answered 413 Payload Too Large before any of the body
  // is read (also to "Expect: 100-continue", which otherwise gets its
  // "100 Continue"); a chunked body is answered 413 as soon as it passes the
  // limit, without keeping it. A Content-Length that is not a number, two
  // different ones, Content-Length beside Transfer-Encoding or a chunked body
  // that breaks off: 400 Bad Request; a transfer coding other than chunked:
  // 501 Not Implemented. No Content-Length and no Transfer-Encoding: an
  // empty body, for every method.
  size_t max_body_bytes = 1024 * 1024;
  // A request line (method, target and version) longer than this: 414 URI
  // Too Long.
  size_t max_request_line_bytes = 8190;
  // One header line longer than this, or a head (request line and header
  // lines) longer than max_head_bytes: 431 Request Header Fields Too Large.
  // A malformed request line or header line: 400 Bad Request.
  size_t max_header_line_bytes = 8190;
  size_t max_head_bytes = 64 * 1024;
  // Connections open at once. A client address is no measure (every client
  // may come through the platform's ingress), so at the cap the new
  // connection is served and an open one makes room for it, the one whose
  // client loses least: first one refused and draining, then one idle
  // between requests, then the one that has sent the fewest bytes of its
  // request. A connection writing a reply is never closed for it; when
  // every one is, the new connection is closed at once.
  size_t max_connections = 10000;
  int backlog = 1024;
  // Receives each access line; base::PrintStdout when unset.
  std::function<void(std::string_view)> access_log;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  Server(Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes are added before serving and not changed afterwards.
  Router& router() { return router_; }

  // Binds and listens on host:port (host "" is every interface, port 0 a
  // free port). Fails with "listen tcp <host>:<port>: bind: <cause>" (kIO).
  base::Status Bind(const std::string& host, int port);
  // The bound port, after Bind.
  int port() const { return port_; }
  // Serves until Stop(); an error when serving could not start. Ignores
  // SIGPIPE for the whole process (as serving always has).
  base::Status Serve();
  // Bind, then Serve.
  base::Status Listen(const std::string& host, int port);
  // Ends Serve() after the requests in progress; safe from any thread.
  void Stop();

 private:
  class Dispatcher;

  Router router_;
  ServerOptions options_;
  std::unique_ptr<Dispatcher> dispatcher_;
  base::Mutex mu_;
  base::UniqueFd listener_ DS_GUARDED_BY(mu_);
  int port_ = 0;
  bool stop_requested_ DS_GUARDED_BY(mu_) = false;
  bool served_ DS_GUARDED_BY(mu_) = false;
  std::unique_ptr<internal::ConnectionLoop> loop_ DS_GUARDED_BY(mu_);  // while serving
};

}  // namespace web
