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
#include "web/router.h"

namespace web {

struct ServerOptions {
  size_t threads = 128;  // requests served at once
  size_t keep_alive_max_count = 100;
  std::chrono::seconds keep_alive_timeout{5};
  std::chrono::seconds read_timeout{30};   // per read while a request arrives
  std::chrono::seconds write_timeout{60};  // per write while a reply leaves
  size_t max_body_bytes = 64 * 1024 * 1024;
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
  // Serves until Stop(); an error when serving could not start.
  base::Status Serve();
  // Bind, then Serve.
  base::Status Listen(const std::string& host, int port);
  // Ends Serve() after the requests in progress; safe from any thread.
  void Stop();

 private:
  class Engine;

  Router router_;
  ServerOptions options_;
  std::unique_ptr<Engine> engine_;
  int port_ = 0;
  std::atomic<bool> serving_{false};
  std::atomic<bool> served_{false};
  std::atomic<bool> stop_requested_{false};
};

}  // namespace web
