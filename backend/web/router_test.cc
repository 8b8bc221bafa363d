/*
 * Exercises the router directly and through a running test server, using one shared route set.
 * That set is built by Routes, which is also passed to TestServer as its setup. It puts a static
 * "merge-transfer" next to ":id", and its fallback answers a JSON 404. The table test checks the
 * match kind, params and redirect path for each case. The listing test checks the order of Routes
 * and what LogRoutes writes to stderr. The wire tests send real requests to check decoded-path
 * routing, fallback statuses and redirect Location headers.
 */
#include "web/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/testing/fd_capture.h"
#include "json/json.h"
#include "web/context.h"
#include "web/test_server.h"
#include "web/testing/raw_request.h"

namespace web {
namespace {

// Each handler answers with its own name and the parameters it saw.
Handler Named(std::string name) {
  // Each param is emitted only when non-empty, so an empty id never shows up in a response body.
  return [name](Context& ctx) {
    json::Value v = json::Value::object();
    v["route"] = name;
    for (const char* p : {"id", "isoId", "taskId"}) {
      if (!ctx.Param(p).empty()) v[p] = ctx.Param(p);
    }
    ctx.JSON(200, v);
  };
}

void Routes(Router& r) {
  r.Get("/repos", Named("list"));
  r.Post("/repos", Named("create"));
  r.Put("/repos/:id", Named("update"));
  r.Delete("/repos/:id", Named("delete"));
  r.Get("/repos/:id/path/options", Named("options"));
  r.Put("/repos/:id/path", Named("path"));
  r.Get("/repos/:id/repoisos/:isoId/download", Named("download"));
  r.Post("/repos/merge-transfer", Named("merge"));
  r.Get("/repos/merge-transfer/tasks/:taskId", Named("task"));
  r.Get("/rulebooks", Named("rulebooks"));
  // Holds a literal space, which only a percent-decoded request path such as "/a%20b/..." can
  // reach.
  r.Get("/a b/:id", Named("spaced"));
  r.SetFallback([](Context& ctx) { ctx.JSONError(404, "not found"); });
}

struct ResolveCase {
  const char* method;
  const char* path;
  RouteMatch::Kind kind;
  // Built as "k=v;" in the order Match bound them. It is empty when nothing was bound.
  const char* params;    // "name=value;..." for kHandler
  const char* redirect;  // for kRedirect
};

TEST(RouterTest, ResolveTable) {
  Router r;
  Routes(r);
  using K = RouteMatch::Kind;
  // Each method has its own tree, so PUT "/repos/merge-transfer" only sees ":id". A named segment
  // may be empty in the middle, as in "/repos//...", but never as the last segment. For DELETE
  // "/repos", the toggled "/repos/" ends in an empty segment that ":id" refuses, so the result is
  // kNone rather than a redirect.
  const ResolveCase cases[] = {
      {"GET", "/repos", K::kHandler, "", ""},
      {"PUT", "/repos/5", K::kHandler, "id=5;", ""},
      {"POST", "/repos/merge-transfer", K::kHandler, "", ""},
      {"PUT", "/repos/merge-transfer", K::kHandler, "id=merge-transfer;", ""},
      {"GET", "/repos/merge-transfer/tasks/t-1", K::kHandler, "taskId=t-1;", ""},
      // Backtracking: the static "merge-transfer" leads nowhere for ".../path".
      {"PUT", "/repos/merge-transfer/path", K::kHandler, "id=merge-transfer;", ""},
      {"PUT", "/repos/5/path", K::kHandler, "id=5;", ""},
      {"GET", "/repos/7/repoisos/9/download", K::kHandler, "id=7;isoId=9;", ""},
      {"GET", "/repos//repoisos/9/download", K::kHandler, "id=;isoId=9;", ""},
      {"HEAD", "/repos", K::kHandler, "", ""},
      {"GET", "/repos/", K::kRedirect, "", "/repos"},
      {"POST", "/repos/", K::kRedirect, "", "/repos"},
      {"PUT", "/repos/5/", K::kRedirect, "", "/repos/5"},
      {"GET", "/rulebooks/", K::kRedirect, "", "/rulebooks"},
      {"PUT", "/repos/", K::kNone, "", ""},  // an empty last segment is no id
      {"PATCH", "/repos", K::kNone, "", ""},
      {"DELETE", "/repos", K::kNone, "", ""},
      {"GET", "/nothing", K::kNone, "", ""},
      {"GET", "/repos/5/x/path/options", K::kNone, "", ""},
      {"GET", "", K::kNone, "", ""},
  };
  // ASSERT_EQ stops at the first wrong kind, so the param and redirect checks below only run on a
  // case whose kind is right.
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const RouteMatch m = r.Resolve(c.method, c.path);
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == K::kHandler) {
      std::string params;
      for (const auto& [k, v] : m.params) params += k + "=" + v + ";";
      EXPECT_EQ(params, c.params);
    }
    if (c.kind == K::kRedirect) {
      EXPECT_EQ(m.redirect_path, c.redirect);
    }
  }
}

TEST(RouterTest, ListingGroupsByMethodInOrderOfFirstRegistration) {
  Router r;
  Routes(r);
  std::vector<std::string> got;
  for (const RouteInfo& info : r.Routes()) got.push_back(info.method + " " + info.path);
  // Methods appear in the order of their first registration (GET, POST, PUT, DELETE), each group
  // in registration order.
  const std::vector<std::string> want = {
      "GET /repos",
      "GET /repos/:id/path/options",
      "GET /repos/:id/repoisos/:isoId/download",
      "GET /repos/merge-transfer/tasks/:taskId",
      "GET /rulebooks",
      "GET /a b/:id",
      "POST /repos",
      "POST /repos/merge-transfer",
      "PUT /repos/:id",
      "PUT /repos/:id/path",
      "DELETE /repos/:id",
  };
  EXPECT_EQ(got, want);

  // LogRoutes writes to fd 2, so stderr is captured and must hold exactly one line per route.
  const std::string err = base::testing::CaptureFd(2, [&] { r.LogRoutes(); });
  const auto lines = base::testing::SplitLines(err);
  ASSERT_EQ(lines.size(), want.size());
  EXPECT_NE(lines[0].find("route registered: method=GET path=/repos"), std::string::npos);
  EXPECT_NE(lines.back().find("route registered: method=DELETE path=/repos/:id"),
            std::string::npos);
}

class RouterServerTest : public ::testing::Test {
 protected:
  // The no-op access_log keeps access lines out of the output, and the client targets the port the
  // test server reports.
  RouterServerTest()
      : server_(Routes, ServerOptions{.access_log = [](std::string_view) {}}),
        client_("127.0.0.1", server_.port()) {}
  TestServer server_;
  httplib::Client client_;
};

TEST_F(RouterServerTest, RoutesOverTheWire) {
  // In this table, "%41" decodes to "A" and a decoded "%2F" splits segments, so "5%2Fpath" binds
  // id=5. PATCH and DELETE on "/repos" hit the fallback's JSON 404.
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/repos", 200, R"({"route":"list"})"},
      {"POST", "/repos/merge-transfer", 200, R"({"route":"merge"})"},
      {"PUT", "/repos/merge-transfer/path", 200, R"({"id":"merge-transfer","route":"path"})"},
      {"GET", "/repos/merge-transfer/tasks/abc", 200, R"({"route":"task","taskId":"abc"})"},
      // Routing sees the decoded path; a decoded "/" still separates segments.
      {"GET", "/a%20b/x%41", 200, R"({"id":"xA","route":"spaced"})"},
      {"GET", "/repos/5%2Fpath/options", 200, R"({"id":"5","route":"options"})"},
      {"PATCH", "/repos", 404, R"({"error":"not found"})"},
      {"DELETE", "/repos", 404, R"({"error":"not found"})"},
      {"GET", "/nothing", 404, R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    httplib::Request req;
    req.method = c.method;
    // The target goes out as written, so routing sees the server's own decoding.
    req.path = c.target;
    auto res = client_.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Compared as unordered objects: only the members matter here.
    EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json::parse(c.body));
  }
}

TEST_F(RouterServerTest, TrailingSlashRedirectsKeepTheQuery) {
  // GET answers 301 and every other method 307. The Location keeps the raw percent-encoding and
  // the query string of the request.
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/rulebooks/", 301, "/rulebooks"},
      {"GET", "/rulebooks/?a=1&b=%20", 301, "/rulebooks?a=1&b=%20"},
      {"POST", "/repos/?x=1", 307, "/repos?x=1"},
      {"PUT", "/repos/5/", 307, "/repos/5"},
      {"DELETE", "/repos/a%20b/", 307, "/repos/a%20b"},
      {"GET", "/repos/9/path/options/", 301, "/repos/9/path/options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // A raw exchange: httplib's client would decode the Location it receives.
    const std::string reply = testing::RawExchange(
        server_.port(),
        std::string(c.method) + " " + c.target +
            " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // "HTTP/1.1 " plus a three-digit code is exactly the first 12 characters of the status line.
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    EXPECT_EQ(testing::RawHeader(reply, "Location"), c.location);
  }
}

}  // namespace
}  // namespace web
