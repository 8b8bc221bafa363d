// The route table: methods and path patterns mapped to handlers.
//
// A pattern is a "/"-separated list of segments; a segment is either static
// text or a named segment ":name" that matches exactly one segment of the
// request's percent-decoded path (it never spans "/"; it may be empty except
// as the last segment). Matching rules:
// - a static segment takes precedence over a named one at the same place, with
//   backtracking: "/repos/merge-transfer" is its own route, yet
//   "/repos/merge-transfer/path" still reaches "/repos/:id/path";
// - a path that differs from a route of its method only by a trailing slash is
//   redirected to that route (301 for GET and HEAD, 307 otherwise);
// - HEAD is matched against the GET routes;
// - anything else, a path registered only under another method included, goes
//   to the fallback handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

class Context;
// A request handler. It answers through the context (ctx.JSON(...), ctx.File(...));
// an exception escaping it is answered 500 by the server.
using Handler = std::function<void(Context&)>;

// What a route's handler costs. A heavy one (its memory or its wait grows
// with what it handles: it waits for a turn of heavy work, say) runs on a
// bounded share of the serving threads (ServerOptions::heavy_threads), so
// that however many such requests come at once, light routes keep threads
// to be served on.
enum class RouteLoad { kLight, kHeavy };

struct RouteInfo {
  std::string method;
  std::string path;  // the pattern as registered
};

struct RouteMatch {
  enum class Kind { kNone, kHandler, kRedirect };
  Kind kind = Kind::kNone;
  const Handler* handler = nullptr;                         // kHandler
  RouteLoad load = RouteLoad::kLight;                       // kHandler
  std::vector<std::pair<std::string, std::string>> params;  // kHandler: name, value
  std::string redirect_path;  // kRedirect: the decoded path in its registered form
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers a route. Registering a method and pattern twice, or a pattern
  // that does not start with "/" or holds an unnamed ":" segment, is a
  // programming error that ends the process with a log line.
  void Add(std::string_view method, std::string_view pattern, Handler handler,
           RouteLoad load = RouteLoad::kLight);
  void Get(std::string_view pattern, Handler h) { Add("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Add("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Add("PUT", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Add("DELETE", pattern, std::move(h)); }

  // The handler for requests that match no route. Without one the layer
  // answers 404 with the text "404 page not found".
  void SetFallback(Handler handler);
  const Handler& fallback() const { return fallback_; }

  // Routes a request by method and percent-decoded path.
  RouteMatch Resolve(std::string_view method, std::string_view path) const;

  // Every registration, grouped by method (methods in the order of their
  // first registration), each group in registration order.
  std::vector<RouteInfo> Routes() const;
  // Logs "route registered: method=%s path=%s" for each of Routes().
  void LogRoutes() const;

 private:
  struct Node;
  struct Tree {
    std::string method;
    std::unique_ptr<Node> root;
    std::vector<std::string> patterns;  // registration order
  };

  Tree* FindTree(std::string_view method);
  const Tree* FindTree(std::string_view method) const;
  static bool Match(const Node* node, const std::vector<std::string_view>& segs, size_t i,
                    std::vector<std::pair<std::string, std::string>>* params, const Node** found);
  bool MatchPath(const Tree& tree, std::string_view path, RouteMatch* out) const;

  std::vector<Tree> trees_;
  std::vector<std::unique_ptr<Handler>> handlers_;
  Handler fallback_;
};

}  // namespace web
