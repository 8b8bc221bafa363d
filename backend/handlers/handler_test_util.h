// Shared fixture of the handler tests: a temporary platform tree whose main
// database is the handlers' database, internal repositories with their own
// databases and switches, catalogue records, and a real HTTP server on a
// free port serving the routes a test names.
//
//   class MyTest : public handlers::testing::HandlerTest {
//    protected:
//     void SetUp() override {
//       HandlerTest::SetUp();
//       Serve([](web::Router& r) { r.Post("/repos/:id/x", MyHandler); });
//     }
//   };
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/repo_info.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"
#include "web/router.h"
#include "web/test_server.h"

namespace handlers::testing {

// One HTTP answer; `body` is null when the text is not JSON.
struct HttpReply {
  int status = 0;
  std::string raw;
  nlohmann::ordered_json body;
};

// The answer of a client call; a failed call is a test failure and status 0.
HttpReply ToHttpReply(const httplib::Result& res);

// One request of an answer table and the error reply it must get.
struct ExpectedError {
  std::string target;  // the request target ("/repos/1/...")
  std::string body;    // the POST body
  int status = 0;
  std::string error;  // the reply's "error"
};

class HandlerTest : public ::testing::Test {
 protected:
  // Makes the platform's main database the handlers' database.
  void SetUp() override;
  // Waits for every background worker, stops the server, unsets the database.
  void TearDown() override;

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

  // An internal repository over "<home>/<dir>" (created), its database and
  // metadata row created as start-up does; `configure` may change the
  // metadata row's switches before it is saved.
  models::Repository AddRepo(const std::string& dir, const std::string& name,
                             const std::function<void(models::RepoInfo&)>& configure = {});
  // The repository's database as the handlers open it (test failure on error).
  repository::RepoDatabase OpenRepo(const models::Repository& repo);
  // Inserts `record` into the repository's catalogue; gives it with its id.
  models::RepoISO AddRecord(const models::Repository& repo, models::RepoISO record);
  // Writes a file below the repository's root and inserts a record for it
  // (path `rel`, file name its last element).
  models::RepoISO AddFileRecord(const models::Repository& repo, const std::string& rel,
                                const std::string& content);
  // The stored record, nullopt when there is none.
  std::optional<models::RepoISO> FindRecord(const models::Repository& repo, uint64_t id);
  // Runs one SQL statement on the repository's database (triggers and the
  // like, to make later statements fail).
  void ExecRepoSQL(const models::Repository& repo, const std::string& sql);

  std::string home() const { return platform_.home(); }
  // "<home>/<dir>/<rel>" of a repository made by AddRepo.
  std::string RepoPath(const models::Repository& repo, const std::string& rel) const;

  repository::testing::TempPlatform platform_;

 private:
  std::unique_ptr<web::TestServer> server_;
  // A client of the server; a test failure and nullptr before Serve.
  std::unique_ptr<httplib::Client> ClientOrFail();
};

// Points the rule book lookup at the books of the source tree (unless
// DISCSHELF_RULEBOOK_DIR is set already) and loads the default rule book, as
// start-up does. For tests whose outcome depends on the default book's rules.
void UseShippedRuleBooks();

}  // namespace handlers::testing
