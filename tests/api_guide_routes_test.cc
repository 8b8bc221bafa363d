// Keeps docs/API.md in step with the route table: the guide must list every
// route that RegisterRoutes registers (its "/api" twins included) and no
// other, and describe the requests that no route takes.
//
// The guide's convention: each route has a level-3 heading holding the route
// and, when it has one, its "/api" twin as code spans, e.g.
//   ### `GET /repos` · `GET /api/repos`
// and the requests left to the fallback have the heading
//   ### `ANY *`: requests no route takes
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "main/routes.h"
#include "web/router.h"

namespace {

// What stands for the fallback handler among the routes.
constexpr char kFallbackRoute[] = "ANY *";

struct GuideRoute {
  std::string route;  // "METHOD /path"
  int line = 0;       // 1-based line of its heading
};

// The route spans of every level-3 heading, one group per heading.
std::vector<std::vector<GuideRoute>> readGuideHeadings(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.is_open()) << "cannot read " << path;
  static const std::regex span(R"(`((?:GET|HEAD|POST|PUT|PATCH|DELETE|ANY) [^`\s]+)`)");
  std::vector<std::vector<GuideRoute>> headings;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.rfind("### ", 0) != 0) continue;
    std::vector<GuideRoute> group;
    for (std::sregex_iterator it(text.begin(), text.end(), span), end; it != end; ++it) {
      group.push_back({(*it)[1].str(), line});
    }
    if (!group.empty()) headings.push_back(std::move(group));
  }
  return headings;
}

web::Router registeredRouter() {
  web::Router router;
  router.SetFallback(main_cli::NoRoute);
  // The table only: no route is called, so the services stand empty.
  main_cli::RegisterRoutes(router, handlers::Services{});
  return router;
}

std::string joinLines(const std::set<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += "  " + item + "\n";
  return out;
}

TEST(ApiGuideRoutesTest, GuideListsExactlyTheRegisteredRoutes) {
  web::Router router = registeredRouter();
  std::set<std::string> table;
  for (const web::RouteInfo& route : router.Routes()) table.insert(route.method + " " + route.path);
  ASSERT_FALSE(table.empty());
  // The start-up installs main_cli::NoRoute, declared with the table, as the
  // router's fallback.
  table.insert(kFallbackRoute);

  std::map<std::string, int> guide;  // route -> line of its first heading
  std::set<std::string> repeated;
  for (const auto& heading : readGuideHeadings(DISCSHELF_API_GUIDE)) {
    for (const GuideRoute& entry : heading) {
      if (!guide.emplace(entry.route, entry.line).second) {
        repeated.insert(entry.route + " (line " + std::to_string(entry.line) + ")");
      }
    }
  }

  std::set<std::string> missing, extra;
  for (const std::string& route : table) {
    if (!guide.count(route)) missing.insert(route);
  }
  for (const auto& [route, line] : guide) {
    if (!table.count(route)) extra.insert(route + " (line " + std::to_string(line) + ")");
  }
  EXPECT_TRUE(missing.empty()) << "routes the table registers that docs/API.md does not list:\n"
                               << joinLines(missing);
  EXPECT_TRUE(extra.empty()) << "routes docs/API.md lists that the table does not register:\n"
                             << joinLines(extra);
  EXPECT_TRUE(repeated.empty()) << "routes docs/API.md lists more than once:\n"
                                << joinLines(repeated);
}

// A route and its "/api" twin share one heading, so the guide says of each
// route whether it has a twin; a heading holds nothing else.
TEST(ApiGuideRoutesTest, EachHeadingHoldsOneRouteAndAtMostItsTwin) {
  for (const auto& heading : readGuideHeadings(DISCSHELF_API_GUIDE)) {
    const std::string& first = heading.front().route;
    const int line = heading.front().line;
    if (heading.size() == 1) continue;
    ASSERT_EQ(heading.size(), 2u) << "line " << line << " lists more than a route and its twin";
    const std::string::size_type space = first.find(' ');
    const std::string twin = first.substr(0, space) + " /api" + first.substr(space + 1);
    EXPECT_EQ(heading[1].route, twin)
        << "line " << line << ": the second route is not the twin of " << first;
  }
}

// The rules the guide states for requests no route takes, checked on the
// registered table: HEAD is answered by the GET route, a trailing slash is
// redirected, anything else (a path known only under another method too)
// goes to the fallback.
TEST(ApiGuideRoutesTest, RequestsNoRouteTakesFollowTheGuidesRules) {
  web::Router router = registeredRouter();
  struct Case {
    const char* method;
    const char* path;
    web::RouteMatch::Kind kind;
    const char* redirect;
  };
  const Case cases[] = {
      {"HEAD", "/repos/7/repoisos/3/download", web::RouteMatch::Kind::kHandler, ""},
      {"GET", "/repos/", web::RouteMatch::Kind::kRedirect, "/repos"},
      {"POST", "/repos/7/normalize/", web::RouteMatch::Kind::kRedirect, "/repos/7/normalize"},
      {"PATCH", "/repos", web::RouteMatch::Kind::kNone, ""},
      {"GET", "/repos/7/normalize", web::RouteMatch::Kind::kNone, ""},
      {"GET", "/no/such/route", web::RouteMatch::Kind::kNone, ""},
  };
  for (const Case& c : cases) {
    web::RouteMatch match = router.Resolve(c.method, c.path);
    EXPECT_EQ(match.kind, c.kind) << c.method << " " << c.path;
    if (c.kind == web::RouteMatch::Kind::kRedirect) {
      EXPECT_EQ(match.redirect_path, c.redirect) << c.method << " " << c.path;
    }
  }
}

}  // namespace
