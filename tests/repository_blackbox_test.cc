// The registry and repository-information endpoints through the running
// service, over main databases the tests prepare themselves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::ExecSQL;
using testing_harness::ServiceProcess;
using testing_harness::TempDir;

// Checks the status and returns the parsed body. It returns null when no reply arrives, and a
// discarded value when the body is not JSON.
nlohmann::json GetJSON(ServiceProcess& svc, const std::string& path, int want_status) {
  auto res = svc.Client()->Get(path);
  EXPECT_TRUE(res) << path;
  if (!res) return nullptr;
  EXPECT_EQ(res->status, want_status) << path << " " << res->body;
  return nlohmann::json::parse(res->body, nullptr, false);
}

TEST(RepositoryBlackboxTest, PreparedRepositoryIsBootstrappedAndAnswersRepoInfo) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  // First start: the service makes its tables and the basic repository.
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  // The service is stopped so the test can write its own row into the main database while nothing
  // else holds it.
  svc.Kill(SIGTERM);
  svc.Wait();

  // An internal repository prepared by hand, whose database does not exist yet.
  testing_harness::MakeDirs(svc.HomeRoot() + "/alice/isos");
  // Registry id 7 has an empty UUID and `db_file`; its root is relative to the home root.
  ExecSQL(svc.DBPath(),
          "INSERT INTO repositories (id, repo_uuid, name, basic, root_path, db_file, is_internal,"
          " external_device_name, created_at, updated_at) VALUES (7, '', 'Alice', 0,"
          " 'alice/isos', '', 1, '', '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00')");

  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  // The second start is expected to make the repository's database under the prepared root.
  EXPECT_TRUE(testing_harness::Exists(svc.HomeRoot() + "/alice/isos/repo.db"));

  nlohmann::json info = GetJSON(svc, "/repos/7/repo-info", 200);
  ASSERT_TRUE(info.is_object());
  // The reply's id is the metadata row's own id, 1, not the registry id 7 used in the path.
  EXPECT_EQ(info["id"], 1);
  EXPECT_EQ(info["name"], "Alice");
  EXPECT_EQ(info["schema_version"], 3);
  const std::string uuid = info["repo_uuid"];
  EXPECT_EQ(uuid.size(), 36u);

  // The registry row caches the metadata row's identity.
  nlohmann::json repos = GetJSON(svc, "/api/repos", 200);
  ASSERT_TRUE(repos.is_array());
  bool found = false;
  for (const auto& r : repos) {
    if (r["id"] == 7) {
      found = true;
      EXPECT_EQ(r["repo_uuid"], uuid);
      EXPECT_EQ(r["is_active"], false);
    }
  }
  EXPECT_TRUE(found);

  // A non-number, a negative id, an unknown id and a decimal must all get the same 404 body.
  for (const char* id : {"abc", "-1", "99", "1.0"}) {
    nlohmann::json err = GetJSON(svc, std::string("/repos/") + id + "/repo-info", 404);
    EXPECT_EQ(err, nlohmann::json({{"error", "repo not found"}})) << id;
  }
}

TEST(RepositoryBlackboxTest, BasicRepositoryIsMadeOnceAcrossStarts) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  std::string first_uuid;
  // Both runs share one main database, so the second run must still list a single basic repository
  // with the UUID from the first.
  for (int run = 0; run < 2; ++run) {
    svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
    ASSERT_TRUE(svc.Running()) << svc.Stderr();
    nlohmann::json repos = GetJSON(svc, "/repos", 200);
    ASSERT_TRUE(repos.is_array());
    ASSERT_EQ(repos.size(), 1u) << repos.dump();
    EXPECT_EQ(repos[0]["basic"], true);
    EXPECT_EQ(repos[0]["name"], "基础仓库");
    // The basic repository's root is the home root itself, not a folder under it.
    EXPECT_EQ(repos[0]["root_path"], svc.HomeRoot());
    if (run == 0) first_uuid = repos[0]["repo_uuid"];
    EXPECT_EQ(repos[0]["repo_uuid"], first_uuid);
    svc.Kill(SIGTERM);
    svc.Wait();
  }
}

// Clearing the basic flag of the basic repository is refused as setting it
// on a relative root is: nothing changes, and the repository goes on
// listing, adding and answering its flag.
TEST(RepositoryBlackboxTest, BasicFlagOfTheBasicRepositoryCannotBeCleared) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();

  // Asks to clear the basic flag of registry id 1, the basic repository.
  auto cleared = svc.Client()->Put("/repos/1", R"({"basic": false})", "application/json");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 400) << cleared->body;
  EXPECT_EQ(nlohmann::json::parse(cleared->body, nullptr, false),
            nlohmann::json({{"error", "cannot clear the basic flag of the basic repository"}}));

  nlohmann::json repos = GetJSON(svc, "/repos", 200);
  ASSERT_TRUE(repos.is_array());
  ASSERT_EQ(repos.size(), 1u) << repos.dump();
  EXPECT_EQ(repos[0]["basic"], true);
  EXPECT_EQ(GetJSON(svc, "/repos/1/repo-info", 200)["basic"], true);
  // The refused update must not leave the basic repository unable to find its root.
  EXPECT_EQ(svc.Stderr().find("repo root not found"), std::string::npos) << svc.Stderr();

  testing_harness::WriteFile(svc.HomeRoot() + "/lib/a.iso", "a bytes");
  // After the refusal, adding an ISO must still succeed with 201, and an update that keeps the
  // flag must succeed with 200.
  auto added = svc.Client()->Post("/addiso", R"({"path": "lib/a.iso"})", "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 201) << added->body;
  auto kept =
      svc.Client()->Put("/repos/1", R"({"basic": true, "name": "Home"})", "application/json");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200) << kept->body;
}

}  // namespace
