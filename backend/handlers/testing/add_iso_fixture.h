// Test fixture of the add endpoints and the open flow: the shared handler
// fixture serving the add, open-flow and listing routes, plus the basic
// repository over the home root and files below the home root.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "base/tracker.h"
#include "fs/testing/temp_tree.h"
#include "handlers/addiso.h"
#include "handlers/files.h"
#include "handlers/handler_test_util.h"
#include "handlers/open_flow_logs.h"
#include "models/repoiso.h"
#include "models/repository.h"

namespace handlers::testing {

using Reply = HttpReply;

class AddISOFixture : public HandlerTest {
 public:
  void SetUp() override {
    HandlerTest::SetUp();
    Serve([this](web::Router& r) {
      r.Post("/repos/:id/repoisos", Served(CreateRepoISO));
      r.Post("/addiso", Served(CreateISOs));
      r.Get("/open", Served(HandleOpen));
      r.Post("/open", Served(HandleOpen));
      r.Get("/api/open", Served(HandleOpen));
      r.Get("/files", FilesHandler);
      r.Get("/debug/open-flow-logs", GetOpenFlowLogs);
    });
  }

  using HandlerTest::Get;
  using HandlerTest::home;
  using HandlerTest::OpenRepo;
  using HandlerTest::Post;

  static void WaitForWorkers() {
    ASSERT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(2)));
  }

  // POSTs each body to its target and expects the error reply.
  struct ErrorCase {
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  void ExpectErrors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
      Reply reply = Post(c.target, c.body);
      EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
      EXPECT_EQ(reply.body["error"], c.error) << c.target << " " << c.body;
    }
  }
  static std::string PathBody(const std::string& path) {
    return nlohmann::json{{"path", path}}.dump();
  }

  // The basic repository over the home root, as start-up makes it.
  models::Repository AddBasicRepo() {
    models::Repository repo;
    repo.Name = "基础仓库";
    repo.Basic = true;
    repo.RootPath = home();
    repo.DBFile = "repo.db";
    repo.IsInternal = true;
    EXPECT_THAT(platform_.main_db().Insert(repo), ::base::testing::IsOk());
    return repo;
  }

  // The stored record (test failure when there is none).
  models::RepoISO Record(const models::Repository& repo, uint64_t id) {
    std::optional<models::RepoISO> row = FindRecord(repo, id);
    EXPECT_TRUE(row.has_value()) << "no record " << id;
    return row.value_or(models::RepoISO{});
  }

  // Writes a file below the home root; gives its absolute path.
  std::string HomeFile(const std::string& rel, const std::string& content) {
    const std::string path = home() + "/" + rel;
    fs::testing::WriteFile(path, content);
    return path;
  }
};

}  // namespace handlers::testing
