/*
 * Implements the HandlerTest fixture: a test registers its routes once with Serve, each request
 * helper opens a fresh httplib client to that server's port, and TearDown waits for background
 * work before stopping the server and the repositories beneath it. UseShippedRuleBooks sets up the
 * rule-book lookup once per process but drops the cached engine on every call.
 */
#include "handlers/handler_test_util.h"

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "base/tracker.h"
#include "normalization/rulebook_engine_cache.h"
#include "normalization/rulebook_provider.h"
#include "normalization/rulebook_search_path.h"

namespace handlers::testing {

Services TestServices(std::shared_ptr<repository::Registry> registry) {
  return MakeServices(std::move(registry), records::IntentJournal(nullptr));
}

web::Handler HandlerTest::Served(ServedHandler handler) {
  return handlers::Served(handler, services_);
}

void HandlerTest::TearDown() {
  // Background work may still use the services or the repositories, so it is waited for, up to two
  // minutes, before the server and RepoTest are torn down; a timeout fails the test but teardown
  // goes on.
  EXPECT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(2)));
  server_.reset();
  RepoTest::TearDown();
}

void HandlerTest::Serve(const std::function<void(web::Router&)>& routes) {
  ASSERT_EQ(server_, nullptr) << "Serve called twice";
  server_ = std::make_unique<web::TestServer>(routes);
}

void HandlerTest::ServePost(const std::string& pattern, web::Handler handler) {
  Serve([&](web::Router& r) {
    r.Post(pattern, handler);
    r.Post("/api" + pattern, handler);
  });
}

std::unique_ptr<httplib::Client> HandlerTest::ClientOrFail() {
  if (!server_) {
    ADD_FAILURE() << "no server: call Serve first";
    return nullptr;
  }
  return std::make_unique<httplib::Client>("127.0.0.1", server_->port());
}

HttpReply HandlerTest::Get(const std::string& target) {
  auto client = ClientOrFail();
  // Without a server the failure is already recorded and an empty HttpReply comes back.
  return client ? ToHttpReply(client->Get(target)) : HttpReply{};
}

HttpReply HandlerTest::Post(const std::string& target, const std::string& body) {
  auto client = ClientOrFail();
  return client ? ToHttpReply(client->Post(target, body, "application/json")) : HttpReply{};
}

HttpReply HandlerTest::Put(const std::string& target, const std::string& body) {
  auto client = ClientOrFail();
  return client ? ToHttpReply(client->Put(target, body, "application/json")) : HttpReply{};
}

HttpReply HandlerTest::Delete(const std::string& target) {
  auto client = ClientOrFail();
  return client ? ToHttpReply(client->Delete(target)) : HttpReply{};
}

void HandlerTest::ExpectPostErrors(const std::vector<ExpectedError>& cases) {
  for (const ExpectedError& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const HttpReply r = Post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body["error"], c.error) << r.raw;
  }
}

void UseShippedRuleBooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* set = std::getenv(normalization::kRuleBookDirEnv);
    // An unset or empty variable is replaced by the source-tree path; a set one is left as it is.
    if (set == nullptr || *set == '\0') {
      ::setenv(normalization::kRuleBookDirEnv, DISCSHELF_SHIPPED_RULES_DIR, 1);
    }
    normalization::InitRuleBookProvider();
  });
  // Outside the once block, so the cached engine is dropped on every call, not only the first.
  normalization::InvalidateRuleBookEngineCache();
}

}  // namespace handlers::testing
