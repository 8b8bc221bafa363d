// Shared fixture of the handler tests: the temporary platform, repositories
// and records of repository::testing::RepoTest, and a real HTTP server on a
// free port serving the routes a test names.
//
//   class MyTest : public handlers::testing::HandlerTest {
//    protected:
//     void SetUp() override {
//       HandlerTest::SetUp();
//       Serve([this](web::Router& r) { r.Post("/repos/:id/x", Served(MyHandler)); });
//     }
//   };
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/services.h"
#include "handlers/testing/http_reply.h"
#include "repository/testing/repo_fixture.h"
#include "web/router.h"
#include "web/test_server.h"

namespace handlers::testing {

// The services of a test over `registry`: the registry, a task table of its
// own claiming in the registry's claims, and a journal over no database (the
// handler tests check the replies and files; the journal has tests of its own
// in records/ and startup/intent_recovery_test.cc).
Services TestServices(std::shared_ptr<repository::Registry> registry);

// One request of an answer table and the error reply it must get.
struct ExpectedError {
  std::string target;  // the request target ("/repos/1/...")
  std::string body;    // the POST body
  int status = 0;
  std::string error;  // the reply's "error"
};

// The repositories and records of RepoTest, and the HTTP server.
class HandlerTest : public repository::testing::RepoTest {
 protected:
  // Waits for every background worker and stops the server.
  void TearDown() override;

  // `handler` over the test's services (TestServices over the platform's
  // registry), as handlers::Served binds it.
  web::Handler Served(ServedHandler handler);
  // The services the routes of Served are handed.
  const Services& services() { return services_; }

  // Starts the server with `routes` (once per test).
  void Serve(const std::function<void(web::Router&)>& routes);
  // Starts the server with one POST route and its "/api" twin.
  void ServePost(const std::string& pattern, web::Handler handler);
  HttpReply Get(const std::string& target);
  HttpReply Post(const std::string& target, const std::string& body);
  HttpReply Put(const std::string& target, const std::string& body);
  HttpReply Delete(const std::string& target);
  // Posts each request of the table, in order, and checks its error reply.
  void ExpectPostErrors(const std::vector<ExpectedError>& cases);

 private:
  Services services_ = TestServices(platform_.registry_ptr());
  std::unique_ptr<web::TestServer> server_;
  // A client of the server; a test failure and nullptr before Serve.
  std::unique_ptr<httplib::Client> ClientOrFail();
};

// Points the rule book lookup at the books of the source tree (unless
// DISCSHELF_RULEBOOK_DIR is set already) and loads the default rule book, as
// start-up does. For tests whose outcome depends on the default book's rules.
void UseShippedRuleBooks();

}  // namespace handlers::testing
