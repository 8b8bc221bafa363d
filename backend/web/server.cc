#include "web/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "web/access_log.h"
#include "web/client_address.h"
#include "web/connection.h"
#include "web/connection_loop.h"
#include "web/context.h"
#include "web/recovery.h"

namespace web {
namespace {

// Our own listener options: address reuse after a restart, but never two
// servers on one port (no SO_REUSEPORT), no leaking into child processes,
// and IPv4 clients accepted on an IPv6 wildcard.
void ListenerOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  fcntl(sock, F_SETFD, FD_CLOEXEC);
  int domain = 0;
  socklen_t len = sizeof(domain);
  if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
    int no = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
  }
}

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return base::StrFormat("[%s]:%d", host.c_str(), port);
  return base::StrFormat("%s:%d", host.c_str(), port);
}

// Why binding host:port fails, found by trying it once more ourselves (the
// engine reports only that it failed).
std::string BindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  const int gai =
      getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &result);
  if (gai != 0) return gai_strerror(gai);
  std::string cause = "cannot bind";
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      cause = std::strerror(errno);
      continue;
    }
    ListenerOptions(fd);
    const bool bound = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!bound) cause = std::strerror(errno);
    ::close(fd);
    if (!bound) break;
  }
  freeaddrinfo(result);
  if (!cause.empty()) cause[0] = base::ToLowerASCII(cause[0]);
  return cause;
}

// The registered form of the request's path, written from the raw target so
// that its encoding and query are kept.
std::string RedirectLocation(const httplib::Request& req, const std::string& decoded_target) {
  const std::string& target = req.target;
  const size_t q = target.find('?');
  std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
  if (decoded_target.size() < req.path.size()) {
    if (!path.empty() && path.back() == '/') {
      path.pop_back();
    } else if (path.size() >= 3 && path[path.size() - 3] == '%' && path[path.size() - 2] == '2' &&
               (path.back() == 'F' || path.back() == 'f')) {
      path.resize(path.size() - 3);
    } else {
      path = decoded_target;
    }
  } else {
    path += '/';
  }
  // Never a scheme-relative "//host" location.
  while (path.size() > 1 && path[0] == '/' && (path[1] == '/' || path[1] == '\\')) path.erase(0, 1);
  if (!query.empty()) path += "?" + query;
  return path;
}

}  // namespace

class Server::Engine : public httplib::Server {
 public:
  Engine(const Router* router, const ServerOptions* options) : router_(router), options_(options) {
    set_tcp_nodelay(true);
    // These two only shape the "Keep-Alive: timeout=5, max=100" reply
    // header; the connection loop keeps both.
    set_keep_alive_max_count(options->keep_alive_max_count);
    set_keep_alive_timeout(options->keep_alive_timeout.count());
    // The engine reads requests only from memory, assembled and checked
    // within the limits of ServerOptions; its own limits never come into
    // play.
    set_read_timeout(options->read_timeout.count());
    set_write_timeout(options->write_timeout.count());
    set_payload_max_length(options->max_body_bytes);
    set_socket_options(ListenerOptions);
    const Handler handler = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    };
    // Every path of every method comes to our router ("." alone would miss
    // paths holding a decoded line break).
    const std::string any = R"([\s\S]*)";
    Get(any, handler);
    Post(any, handler);
    Put(any, handler);
    Patch(any, handler);
    Delete(any, handler);
    Options(any, handler);
    set_logger(
        [this](const httplib::Request& req, const httplib::Response& res) { LogAccess(req, res); });
  }

  int listener() const { return svr_sock_; }
  void ForgetListener() { svr_sock_ = INVALID_SOCKET; }

  // One request that has fully arrived, answered on fd; true when the
  // connection carries on with a next request. Its access line counts the
  // time from its arrival (a wait for a free worker included).
  bool Serve(int fd, std::string request, bool last,
             std::chrono::steady_clock::time_point arrived) {
    internal::RequestState state;
    state.start = arrived;
    state.fd = fd;
    internal::ConnectionStream strm(fd, std::move(request), options_->write_timeout, &state);
    state.stream = &strm;
    internal::ScopedRequest scope(&state);
    bool connection_closed = false;
    const std::function<void(httplib::Request&)> no_setup;
    const bool ok = process_request(strm, last, connection_closed, no_setup);
    return ok && !connection_closed && state.routed;
  }

  // A request the connection loop answered itself.
  void LogRefusal(const internal::Refusal& r) {
    static const std::vector<std::string> kNone;
    WriteAccessLine(FormatAccessLine(base::Time::Now(), r.status, r.latency, r.client, r.method,
                                     r.target, kNone));
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    internal::RequestState* state = internal::CurrentRequest();
    if (state != nullptr) state->routed = true;
    Dispatch(req, res, state);
    if (state != nullptr) state->announces_ranges = res.has_header("Accept-Ranges");
  }

  void Dispatch(const httplib::Request& req, httplib::Response& res,
                internal::RequestState* state) {
    RouteMatch match = router_->Resolve(req.method, req.path);
    if (match.kind == RouteMatch::Kind::kRedirect) {
      Context ctx(req, res, state, {});
      const int code = req.method == "GET" || req.method == "HEAD" ? 301 : 307;
      ctx.Redirect(code, RedirectLocation(req, match.redirect_path));
      return;
    }
    const web::Handler* handler = match.kind == RouteMatch::Kind::kHandler ? match.handler
                                  : router_->fallback()                    ? &router_->fallback()
                                                                           : nullptr;
    Context ctx(req, res, state, std::move(match.params));
    if (handler == nullptr) {
      ctx.Data(404, "text/plain; charset=utf-8", "404 page not found");
      return;
    }
    RunWithRecovery(*handler, ctx);
  }

  void LogAccess(const httplib::Request& req, const httplib::Response& res) {
    internal::RequestState* state = internal::CurrentRequest();
    static const std::vector<std::string> kNone;
    const auto latency = state != nullptr ? std::chrono::steady_clock::now() - state->start
                                          : std::chrono::nanoseconds(0);
    const std::string client = ClientAddress(req.get_header_value("X-Forwarded-For"),
                                             req.get_header_value("X-Real-IP"), req.remote_addr);
    const std::string line =
        FormatAccessLine(base::Time::Now(), res.status, latency, client, req.method, req.target,
                         state != nullptr ? state->errors : kNone);
    WriteAccessLine(line);
  }

  void WriteAccessLine(const std::string& line) {
    if (options_->access_log) {
      options_->access_log(line);
    } else {
      base::PrintStdout(line);
    }
  }

  const Router* router_;
  const ServerOptions* options_;
};

Server::Server(ServerOptions options) : Server(Router(), std::move(options)) {}

Server::Server(Router router, ServerOptions options)
    : router_(std::move(router)),
      options_(std::move(options)),
      engine_(std::make_unique<Engine>(&router_, &options_)) {}

Server::~Server() {
  Stop();
  std::lock_guard<std::mutex> lock(mu_);
  const int fd = engine_->listener();
  if (!served_ && fd != INVALID_SOCKET) ::close(fd);
}

base::Status Server::Bind(const std::string& host, int port) {
  std::vector<std::string> candidates;
  if (host.empty()) {
    candidates = {"::", "0.0.0.0"};  // every interface, IPv6 and IPv4 where the host has both
  } else {
    candidates = {host};
  }
  bool bound = false;
  for (const std::string& c : candidates) {
    if (port == 0) {
      const int p = engine_->bind_to_any_port(c, AI_PASSIVE);
      if (p > 0) {
        port_ = p;
        bound = true;
      }
    } else if (engine_->bind_to_port(c, port, AI_PASSIVE)) {
      port_ = port;
      bound = true;
    }
    if (bound) break;
  }
  if (!bound) {
    return base::IOError(base::StrFormat("listen tcp %s: bind: %s", HostPort(host, port).c_str(),
                                         BindFailure(candidates.back(), port).c_str()));
  }
  // The engine listens with a backlog of 5; a second listen() raises it.
  ::listen(engine_->listener(), options_.backlog);
  fcntl(engine_->listener(), F_SETFL, fcntl(engine_->listener(), F_GETFL) | O_NONBLOCK);
  return base::Status::Ok();
}

base::Status Server::Serve() {
  internal::ConnectionLoop* loop = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (served_ || engine_->listener() == INVALID_SOCKET) return base::IOError("http serve failed");
    if (stop_requested_) {
      served_ = true;
      return base::Status::Ok();
    }
    internal::LoopOptions lo;
    lo.readers = options_.readers;
    lo.threads = options_.threads;
    lo.keep_alive_max_count = options_.keep_alive_max_count;
    lo.idle_timeout = options_.keep_alive_timeout;
    lo.request_timeout = options_.read_timeout;
    lo.max_connections = options_.max_connections;
    lo.limits.max_request_line_bytes = options_.max_request_line_bytes;
    lo.limits.max_header_line_bytes = options_.max_header_line_bytes;
    lo.limits.max_head_bytes = options_.max_head_bytes;
    lo.limits.max_body_bytes = options_.max_body_bytes;
    Engine* engine = engine_.get();
    loop_ = std::make_unique<internal::ConnectionLoop>(
        engine->listener(), lo,
        [engine](int fd, std::string request, bool last,
                 std::chrono::steady_clock::time_point arrived) {
          return engine->Serve(fd, std::move(request), last, arrived);
        },
        [engine](const internal::Refusal& r) { engine->LogRefusal(r); });
    loop = loop_.get();
  }
  const bool ok = loop->Run();
  std::lock_guard<std::mutex> lock(mu_);
  served_ = true;
  ::close(engine_->listener());
  engine_->ForgetListener();
  if (!ok && !stop_requested_) return base::IOError("http serve failed");
  return base::Status::Ok();
}

base::Status Server::Listen(const std::string& host, int port) {
  RETURN_IF_ERROR(Bind(host, port));
  return Serve();
}

void Server::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_requested_ = true;
  if (loop_) loop_->Stop();
}

}  // namespace web
