// For tests of handlers and of this layer: a Server on 127.0.0.1 and a free
// port, serving on a thread of its own until the object is destroyed.
//
//   web::TestServer server([](web::Router& r) { r.Get("/x", Handler); });
//   httplib::Client client("127.0.0.1", server.port());
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/unique_fd.h"
#include "web/server.h"

namespace web {

class TestServer {
 public:
  explicit TestServer(const std::function<void(Router&)>& routes, ServerOptions options = {})
      : server_(std::make_unique<Server>(std::move(options))) {
    routes(server_->router());
    const base::Status st = server_->Bind("127.0.0.1", 0);
    if (!st.ok()) base::Fatal("test server: " + st.message());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~TestServer() { StopAndWait(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return server_->port(); }

  // A plain TCP socket connected to the server (for requests written by
  // hand); none when the connection fails.
  base::UniqueFd ConnectRaw() const {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return base::UniqueFd();
    }
    return fd;
  }
  // Ends serving and waits for every request in progress to finish (and to be logged).
  void StopAndWait() {
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace web
