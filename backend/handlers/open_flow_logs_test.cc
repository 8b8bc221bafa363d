/*
 * Tests the open-flow log through a test server. That server sends the debug route to
 * GetOpenFlowLogs, and sends both GET /api/open and POST /addiso to ReportFlow, which reports
 * isOpenFlow before, inside and after an OpenFlowMark. The log is shared by the whole process, so
 * tests see each other's lines. The empty-log test therefore skips if anything was written first,
 * and the capacity test writes enough lines to push out earlier ones.
 */
#include "handlers/open_flow_logs.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <string>

#include "web/test_server.h"

namespace handlers {
namespace {

// Answers whether the request counts as open flow, with and without a mark.
void ReportFlow(web::Context& ctx) {
  // This value reflects the route alone, since no mark exists yet.
  const bool before = isOpenFlow(ctx);
  bool marked = false;
  {
    OpenFlowMark mark(ctx);
    marked = isOpenFlow(ctx);
  }
  // "after" shows that the mark's destructor put back the previous, empty mark.
  ctx.JSON(200, json::Value{{"before", before}, {"marked", marked}, {"after", isOpenFlow(ctx)}});
}

class OpenFlowLogTest : public ::testing::Test {
 protected:
  nlohmann::json GetJSON(const std::string& path) {
    httplib::Client client("127.0.0.1", server_.port());
    auto res = client.Get(path);
    if (!res) {
      ADD_FAILURE() << "no reply for " << path;
      return nullptr;
    }
    EXPECT_EQ(res->status, 200);
    return nlohmann::json::parse(res->body);
  }

  web::TestServer server_{[](web::Router& r) {
    r.Get("/debug/open-flow-logs", GetOpenFlowLogs);
    r.Get("/api/open", ReportFlow);
    r.Post("/addiso", ReportFlow);
  }};
};

TEST_F(OpenFlowLogTest, AnEmptyLogAnswersCountZero) {
  if (!openFlowLogSnapshot().empty()) GTEST_SKIP() << "another test of this process wrote first";
  httplib::Client client("127.0.0.1", server_.port());
  auto res = client.Get("/debug/open-flow-logs");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"count":0,"items":[]})");
}

TEST_F(OpenFlowLogTest, KeepsTheLast300EntriesOldestFirst) {
  for (int i = 0; i < 301; ++i) openFlowLogf("line %03d", i);
  const nlohmann::json logs = GetJSON("/debug/open-flow-logs");
  ASSERT_EQ(logs["count"], 300);
  ASSERT_EQ(logs["items"].size(), 300u);
  EXPECT_EQ(logs["items"][0]["message"], "line 001");  // "line 000" is gone
  EXPECT_EQ(logs["items"][299]["message"], "line 300");
  for (const auto& item : logs["items"]) {
    // The pattern accepts whole seconds, or a fraction of one to nine digits whose last digit is
    // not zero.
    EXPECT_TRUE(RE2::FullMatch(item["time"].get<std::string>(),
                               R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)"))
        << item["time"];
  }
  // Once the list is full, a further line keeps the count at 300 and becomes the newest entry.
  openFlowLogf("one more");
  EXPECT_EQ(GetJSON("/debug/open-flow-logs")["count"], 300);
  EXPECT_EQ(openFlowLogSnapshot().back().Message, "one more");
}

TEST_F(OpenFlowLogTest, TheOpenRouteCountsEvenBeforeTheMarkAndAddISONever) {
  const nlohmann::json api_open = GetJSON("/api/open");
  EXPECT_EQ(api_open, (nlohmann::json{{"before", true}, {"marked", true}, {"after", true}}));

  httplib::Client client("127.0.0.1", server_.port());
  // /addiso is not an open route, so only the mark inside ReportFlow makes it count as open flow.
  auto res = client.Post("/addiso", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(nlohmann::json::parse(res->body),
            (nlohmann::json{{"before", false}, {"marked", true}, {"after", false}}));
}

}  // namespace
}  // namespace handlers
