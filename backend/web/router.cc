/*
 * Builds one segment tree per method from the registered patterns, then walks the tree to resolve
 * requests. Add splits each pattern into nodes: static children sit in a map and named children
 * sit in a list kept in registration order. The handler lives on the heap, owned by handlers_, and
 * the end node points to it. Resolve picks the tree for the method and searches it depth first,
 * trying static children before named ones and backtracking when a branch fails. If nothing
 * matches, it retries with the trailing slash toggled, and a hit there becomes a redirect.
 */
#include "web/router.h"

#include "base/log.h"

namespace web {

// A null handler means no route ends at this node, so matching must go on past it or backtrack.
// handler points into a heap slot owned by handlers_, so growing that vector does not move it.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> named;  // in registration order
  const Handler* handler = nullptr;
  RouteLoad load = RouteLoad::kLight;
};

namespace {

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  // Drops the leading '/'. Add and MatchPath both check for it before calling.
  path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    // When no slash is left, substr(0, npos) takes the rest, so the last segment is always pushed,
    // even when it is empty.
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router::Tree* Router::FindTree(std::string_view method) {
  for (Tree& t : trees_) {
    if (t.method == method) return &t;
  }
  return nullptr;
}

const Router::Tree* Router::FindTree(std::string_view method) const {
  for (const Tree& t : trees_) {
    if (t.method == method) return &t;
  }
  return nullptr;
}

void Router::Add(std::string_view method, std::string_view pattern, Handler handler,
                 RouteLoad load) {
  const std::string where = std::string(method) + " " + std::string(pattern);
  if (pattern.empty() || pattern.front() != '/')
    base::Fatal("web: route must start with /: " + where);
  Tree* tree = FindTree(method);
  if (tree == nullptr) {
    trees_.push_back(Tree{std::string(method), std::make_unique<Node>(), {}});
    tree = &trees_.back();
  }
  Node* node = tree->root.get();
  for (std::string_view seg : SplitPath(pattern)) {
    // Only a leading ':' makes a segment named. An empty segment, such as a trailing slash, is
    // stored as the static key "".
    if (!seg.empty() && seg.front() == ':') {
      const std::string name(seg.substr(1));
      if (name.empty()) base::Fatal("web: unnamed segment in route " + where);
      Node* next = nullptr;
      // Reusing a child with the same name lets "/r/:id" and "/r/:id/x" share a node. Different
      // names at one place become siblings, which Match tries in order.
      for (auto& [n, child] : node->named) {
        if (n == name) next = child.get();
      }
      if (next == nullptr) {
        node->named.emplace_back(name, std::make_unique<Node>());
        next = node->named.back().second.get();
      }
      node = next;
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) {
        it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  // Duplicates are caught only at the end node. "/a/:x" and "/a/:y" reach different nodes, so both
  // are accepted.
  if (node->handler != nullptr) base::Fatal("web: route registered twice: " + where);
  handlers_.push_back(std::make_unique<Handler>(std::move(handler)));
  node->handler = handlers_.back().get();
  node->load = load;
  // Kept only so that Routes can list patterns in registration order.
  tree->patterns.emplace_back(pattern);
}

void Router::SetFallback(Handler handler) { fallback_ = std::move(handler); }

// Params are pushed before recursing and popped when a branch fails, so only the winning branch's
// values remain. For example, with GET "/repos/merge-transfer/tasks/:taskId" registered, the path
// "/repos/merge-transfer/x" fails under the static child and then binds id=merge-transfer under
// ":id".
bool Router::Match(const Node* node, const std::vector<std::string_view>& segs, size_t i,
                   std::vector<std::pair<std::string, std::string>>* params, const Node** found) {
  if (i == segs.size()) {
    // Returning false here lets a static prefix that ends without a route fall back to a named
    // sibling.
    if (node->handler == nullptr) return false;
    *found = node;
    return true;
  }
  const std::string_view seg = segs[i];
  if (auto it = node->statics.find(seg); it != node->statics.end()) {
    if (Match(it->second.get(), segs, i + 1, params, found)) return true;
  }
  // An empty last segment is a trailing slash, not a value.
  if (seg.empty() && i + 1 == segs.size()) return false;
  for (const auto& [name, child] : node->named) {
    params->emplace_back(name, std::string(seg));
    if (Match(child.get(), segs, i + 1, params, found)) return true;
    params->pop_back();
  }
  return false;
}

// out is written only on success.
bool Router::MatchPath(const Tree& tree, std::string_view path, RouteMatch* out) const {
  if (path.empty() || path.front() != '/') return false;
  std::vector<std::pair<std::string, std::string>> params;
  const Node* found = nullptr;
  if (!Match(tree.root.get(), SplitPath(path), 0, &params, &found)) return false;
  out->kind = RouteMatch::Kind::kHandler;
  out->handler = found->handler;
  out->load = found->load;
  out->params = std::move(params);
  return true;
}

RouteMatch Router::Resolve(std::string_view method, std::string_view path) const {
  RouteMatch out;
  // HEAD always consults the GET tree.
  const Tree* tree = FindTree(method == "HEAD" ? std::string_view("GET") : method);
  if (tree == nullptr) return out;
  if (MatchPath(*tree, path, &out)) return out;
  // Guards the back() call below against an empty path.
  if (path.empty() || path.front() != '/') return out;
  std::string other;
  // "/repos/" becomes "/repos" and "/repos/5" becomes "/repos/5/". The path "/" has size 1, so it
  // becomes "//".
  if (path.size() > 1 && path.back() == '/') {
    other = std::string(path.substr(0, path.size() - 1));
  } else {
    other = std::string(path) + "/";
  }
  // probe is thrown away. Only whether the toggled path matches decides the redirect.
  RouteMatch probe;
  if (MatchPath(*tree, other, &probe)) {
    out.kind = RouteMatch::Kind::kRedirect;
    out.redirect_path = std::move(other);
  }
  return out;
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const Tree& t : trees_) {
    for (const std::string& p : t.patterns) out.push_back({t.method, p});
  }
  return out;
}

void Router::LogRoutes() const {
  for (const RouteInfo& r : Routes()) {
    base::Log(
        base::StrFormat("route registered: method=%s path=%s", r.method.c_str(), r.path.c_str()));
  }
}

}  // namespace web
