// The router's path parameters on arbitrary decoded paths against a table
// shaped like the service's (static segments beside named ones, "/api"
// twins, a static route where a named one would match too). Invariants: a
// path that some route matches segment by segment is routed, to the route
// whose segments are static earliest (a static segment wins over a named one
// at the same place); the route's pattern with its parameters put in is the
// path itself; a parameter holds no "/" and only a last one is never empty;
// a redirect names the path with its trailing slash added or cut, and that
// path is routed; HEAD routes as GET.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/router.h"

namespace {

constexpr const char* kPatterns[] = {
    "/repos",
    "/repos/:id",
    "/repos/:id/repoisos",
    "/repos/:id/repoisos/:isoId",
    "/repos/:id/repoisos/:isoId/download",
    "/repos/:id/repoisos/:isoId/move",
    "/repos/:id/path",
    "/repos/:id/path/options",
    "/repos/:id/path/external-devices",
    "/repos/merge-transfer",
    "/repos/merge-transfer/tasks/:taskId",
    "/api/repos/:id/repoisos/:isoId/download",
    "/api/repos/merge-transfer/tasks/:taskId",
    "/isos/:id/file-status",
    "/delisos/:id",
    "/download",
    "/",
};

const char* const kMethods[] = {"GET", "HEAD", "POST", "DELETE", "PATCH", "get"};

// The handler of each pattern knows its pattern's index.
struct PatternHandler {
  size_t index;
  void operator()(web::Context&) const {}
};

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Whether the pattern matches the path segment by segment, and with which
// kind at each place (0 static, 1 named), for the precedence order.
std::optional<std::vector<int>> MatchKinds(std::string_view pattern, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::vector<std::string_view> want = Segments(pattern);
  const std::vector<std::string_view> got = Segments(path);
  if (want.size() != got.size()) return std::nullopt;
  std::vector<int> kinds;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!want[i].empty() && want[i].front() == ':') {
      if (got[i].empty() && i + 1 == got.size()) return std::nullopt;
      kinds.push_back(1);
    } else {
      if (want[i] != got[i]) return std::nullopt;
      kinds.push_back(0);
    }
  }
  return kinds;
}

// The pattern with the parameters put in place of its named segments.
std::string Fill(std::string_view pattern, const web::RouteMatch& match) {
  std::string out;
  size_t next = 0;
  for (std::string_view seg : Segments(pattern)) {
    out += '/';
    if (!seg.empty() && seg.front() == ':') {
      if (next >= match.params.size() || match.params[next].first != seg.substr(1)) std::abort();
      const std::string& value = match.params[next++].second;
      if (value.find('/') != std::string::npos) std::abort();
      out += value;
    } else {
      out += seg;
    }
  }
  if (next != match.params.size()) std::abort();
  return out;
}

const web::Router& Table() {
  static const web::Router* router = [] {
    auto* r = new web::Router;
    for (const char* method : {"GET", "POST", "DELETE"}) {
      for (size_t i = 0; i < sizeof(kPatterns) / sizeof(kPatterns[0]); ++i) {
        r->Add(method, kPatterns[i], PatternHandler{i});
      }
    }
    return r;
  }();
  return *router;
}

size_t PatternOf(const web::RouteMatch& match) {
  const PatternHandler* h = match.handler->target<PatternHandler>();
  if (h == nullptr) std::abort();
  return h->index;
}

// The pattern that should take the path: of those that match, the one whose
// kinds come first (static before named, place by place).
std::optional<size_t> Expected(std::string_view path) {
  std::optional<size_t> best;
  std::vector<int> best_kinds;
  for (size_t i = 0; i < sizeof(kPatterns) / sizeof(kPatterns[0]); ++i) {
    std::optional<std::vector<int>> kinds = MatchKinds(kPatterns[i], path);
    if (kinds && (!best || *kinds < best_kinds)) {
      best = i;
      best_kinds = *kinds;
    }
  }
  return best;
}

bool Routed(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "POST" || method == "DELETE";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string method = kMethods[data[0] % (sizeof(kMethods) / sizeof(kMethods[0]))];
  const std::string path(reinterpret_cast<const char*>(data + 1), size - 1);

  const web::RouteMatch match = Table().Resolve(method, path);
  if (!Routed(method)) {
    if (match.kind != web::RouteMatch::Kind::kNone) std::abort();
    return 0;
  }
  const std::optional<size_t> expected = Expected(path);
  switch (match.kind) {
    case web::RouteMatch::Kind::kHandler: {
      const size_t index = PatternOf(match);
      if (!expected || index != *expected) std::abort();
      if (Fill(kPatterns[index], match) != path) std::abort();
      break;
    }
    case web::RouteMatch::Kind::kRedirect: {
      if (expected) std::abort();
      const std::string& other = match.redirect_path;
      const bool added = other == path + "/";
      const bool cut = path.size() > 1 && path.back() == '/' && other + "/" == path;
      if (!added && !cut) std::abort();
      if (!Expected(other)) std::abort();
      if (Table().Resolve(method, other).kind != web::RouteMatch::Kind::kHandler) std::abort();
      break;
    }
    case web::RouteMatch::Kind::kNone:
      if (expected) std::abort();
      break;
  }
  return 0;
}
