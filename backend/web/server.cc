#include "web/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "web/context.h"
#include "web/internal/access_log.h"
#include "web/internal/client_address.h"
#include "web/internal/connection_loop.h"
#include "web/internal/exchange.h"
#include "web/internal/recovery.h"
#include "web/internal/reply_writer.h"
#include "web/internal/target_path.h"

namespace web {
namespace {

// Our own listener options: address reuse after a restart, but never two
// servers on one port (no SO_REUSEPORT), no leaking into child processes,
// and IPv4 clients accepted on an IPv6 wildcard.
void ListenerOptions(int sock) {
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

// The passive TCP addresses of host:port (every interface for "").
struct Addresses {
  Addresses(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    const std::string service = std::to_string(port);
    error = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  }
  ~Addresses() {
    if (list != nullptr) freeaddrinfo(list);
  }
  Addresses(const Addresses&) = delete;
  Addresses& operator=(const Addresses&) = delete;
  addrinfo* list = nullptr;
  int error = 0;  // getaddrinfo's
};

// A socket bound to host:port and listening, or none.
base::UniqueFd BindListener(const std::string& host, int port, int backlog) {
  const Addresses addresses(host, port);
  for (addrinfo* ai = addresses.list; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) continue;
    ListenerOptions(fd.get());
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd.get(), backlog) == 0) {
      fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
      return fd;
    }
  }
  return base::UniqueFd();
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Why binding host:port fails, found by trying it once more.
std::string BindFailure(const std::string& host, int port) {
  const Addresses addresses(host, port);
  if (addresses.error != 0) return gai_strerror(addresses.error);
  std::string cause = "cannot bind";
  for (addrinfo* ai = addresses.list; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      cause = std::strerror(errno);
      continue;
    }
    ListenerOptions(fd.get());
    const bool bound = ::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0;
    if (!bound) cause = std::strerror(errno);
    fd.reset();
    if (!bound) break;
  }
  if (!cause.empty()) cause[0] = base::ToLowerASCII(cause[0]);
  return cause;
}

// The registered form of the request's path, written from the raw target so
// that its encoding and query are kept.
std::string RedirectLocation(const std::string& target, const std::string& request_path,
                             const std::string& decoded_target) {
  const size_t q = target.find('?');
  std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
  if (decoded_target.size() < request_path.size()) {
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

// The first value of a request field; null when absent.
const std::string* Field(const internal::ParsedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.fields) {
    if (base::EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

std::string_view FieldOrEmpty(const internal::ParsedRequest& r, std::string_view name) {
  const std::string* v = Field(r, name);
  return v == nullptr ? std::string_view() : std::string_view(*v);
}

// The methods the layer answers 400 itself: CONNECT asks for a tunnel and
// PRI opens HTTP/2, neither of which it speaks. Every other method is
// routed, and one that no route uses meets the fallback.
bool RefusedMethod(std::string_view m) { return m == "CONNECT" || m == "PRI"; }

}  // namespace

// Routes each request to its handler (with the crash recovery around it)
// and writes each request's lines with its access line.
class Server::Dispatcher : public internal::RequestHandler {
 public:
  Dispatcher(const Router* router, const ServerOptions* options)
      : router_(router), options_(options) {}

  bool Route(internal::Exchange* ex) override {
    const internal::ParsedRequest& req = ex->request;
    ex->client = ClientAddress(FieldOrEmpty(req, "X-Forwarded-For"), FieldOrEmpty(req, "X-Real-IP"),
                               *ex->peer);
    if (RefusedMethod(req.method)) return false;
    ex->path = internal::TargetPath(req.target);
    ex->route = router_->Resolve(req.method, ex->path);
    return ex->route.kind == RouteMatch::Kind::kHandler && ex->route.load == RouteLoad::kHeavy;
  }

  void Handle(internal::Exchange* ex) override {
    base::LogCapture capture(&ex->logs);
    if (RefusedMethod(ex->request.method)) {
      ex->reply.status = 400;
      ex->reply.fields.emplace("Content-Type", "application/json; charset=utf-8");
      ex->reply.SetBytes(internal::RefusalBody(400));
      ex->last = true;
      return;
    }
    Run(ex);
  }

  void Finish(internal::Exchange* ex) override {
    const std::string line = FormatAccessLine(
        base::Time::Now(), ex->reply.status, std::chrono::steady_clock::now() - ex->arrived,
        ex->client, ex->request.method, ex->request.target, ex->errors);
    if (options_->access_log) {
      ex->logs.Write();
      options_->access_log(line);
      return;
    }
    ex->logs.Append(STDOUT_FILENO, line + "\n");
    ex->logs.Write();
  }

  void Refused(const internal::Refusal& r) override {
    static const std::vector<std::string> kNone;
    const std::string line = FormatAccessLine(base::Time::Now(), r.status, r.latency, r.client,
                                              r.method, r.target, kNone);
    if (options_->access_log) {
      options_->access_log(line);
    } else {
      base::PrintStdout(line);
    }
  }

 private:
  // Runs the route Route decided: a redirect, its handler or the fallback.
  void Run(internal::Exchange* ex) {
    const std::string& method = ex->request.method;
    std::string path = std::move(ex->path);
    RouteMatch match = std::move(ex->route);
    if (match.kind == RouteMatch::Kind::kRedirect) {
      const std::string location = RedirectLocation(ex->request.target, path, match.redirect_path);
      Context ctx(*ex, std::move(path), {});
      ctx.Redirect(method == "GET" || method == "HEAD" ? 301 : 307, location);
      return;
    }
    const web::Handler* handler = match.kind == RouteMatch::Kind::kHandler ? match.handler
                                  : router_->fallback()                    ? &router_->fallback()
                                                                           : nullptr;
    Context ctx(*ex, std::move(path), std::move(match.params));
    if (handler == nullptr) {
      ctx.Data(404, "text/plain; charset=utf-8", "404 page not found");
      return;
    }
    RunWithRecovery(*handler, ctx);
  }

  const Router* router_;
  const ServerOptions* options_;
};

Server::Server(ServerOptions options) : Server(Router(), std::move(options)) {}

Server::Server(Router router, ServerOptions options)
    : router_(std::move(router)),
      options_(std::move(options)),
      dispatcher_(std::make_unique<Dispatcher>(&router_, &options_)) {}

Server::~Server() {
  Stop();
  base::MutexLock lock(&mu_);
  listener_.reset();
}

base::Status Server::Bind(const std::string& host, int port) {
  std::vector<std::string> candidates;
  if (host.empty()) {
    candidates = {"::", "0.0.0.0"};  // every interface, IPv6 and IPv4 where the host has both
  } else {
    candidates = {host};
  }
  base::MutexLock lock(&mu_);
  for (const std::string& c : candidates) {
    listener_ = BindListener(c, port, options_.backlog);
    if (listener_.valid()) break;
  }
  if (!listener_.valid()) {
    return base::IOError(base::StrFormat("listen tcp %s: bind: %s", HostPort(host, port).c_str(),
                                         BindFailure(candidates.back(), port).c_str()));
  }
  port_ = port == 0 ? BoundPort(listener_.get()) : port;
  return base::Status::Ok();
}

base::Status Server::Serve() {
  internal::ConnectionLoop* loop = nullptr;
  {
    base::MutexLock lock(&mu_);
    if (served_ || !listener_.valid()) return base::IOError("http serve failed");
    if (stop_requested_) {
      served_ = true;
      return base::Status::Ok();
    }
    // A client that goes away while a file is sent to it must not end the
    // process: splice(2) and sendfile(2) have no MSG_NOSIGNAL, so SIGPIPE
    // is ignored process-wide from here on.
    std::signal(SIGPIPE, SIG_IGN);
    loop_ =
        std::make_unique<internal::ConnectionLoop>(listener_.get(), options_, dispatcher_.get());
    loop = loop_.get();
  }
  const bool ok = loop->Run();
  base::MutexLock lock(&mu_);
  served_ = true;
  listener_.reset();
  if (!ok && !stop_requested_) return base::IOError("http serve failed");
  return base::Status::Ok();
}

base::Status Server::Listen(const std::string& host, int port) {
  RETURN_IF_ERROR(Bind(host, port));
  return Serve();
}

void Server::Stop() {
  base::MutexLock lock(&mu_);
  stop_requested_ = true;
  if (loop_) loop_->Stop();
}

}  // namespace web
