/*
 * Runs GetRepoInfo on a test server over a temporary platform and checks it over HTTP. The success
 * case checks the reply's key order, defaults and escaping. It also checks what the first read
 * leaves behind: a new repo.db and the row's UUID copied into the registry. The error table covers
 * bad ids, an absent root and two databases seeded by hand: one with a UUID that differs from the
 * registry's, and one with a wrong singleton id.
 */
#include "handlers/repos_repo_info.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "handlers/handler_test_util.h"
#include "handlers/testing/http_reply.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"
#include "web/test_server.h"

namespace handlers {
namespace {

using base::testing::IsOk;
using repository::testing::TempPlatform;

using Reply = testing::HttpReply;

class GetRepoInfoTest : public ::testing::Test {
 protected:
  // Stops the server and waits for it, so no request is still running while the fixture's members
  // are destroyed.
  void TearDown() override { server_.StopAndWait(); }

  Reply Get(const std::string& path) {
    httplib::Client client("127.0.0.1", server_.port());
    return testing::ToHttpReply(client.Get(path));
  }

  // Writes a metadata row into the repository's database (made when
  // missing) by hand.
  void SeedInfo(const models::Repository& repo, uint64_t id, const std::string& uuid) {
    // A failing ASSERT in this void helper only returns from the helper, so the calling test goes
    // on after the failure is recorded.
    auto opened =
        repository::openRepoScopedDB(platform_.registry(), repo, repository::RepoDBOpening::kFirst);
    ASSERT_THAT(opened, IsOk()) << opened.status().message();
    models::RepoInfo info;
    // The id and UUID are free: the error test seeds id 1 with "X-1" against the registry's "Y-1"
    // to get the 409, and id 5 to break the singleton.
    info.ID = id;
    info.RepoUUID = uuid;
    info.Name = "seeded";
    ASSERT_THAT(opened->db->Insert(info), IsOk());
  }

  TempPlatform platform_;
  // Members are built in declaration order, so services_ is made from an existing registry, and
  // server_, whose route captures services_, comes last.
  Services services_ = testing::TestServices(platform_.registry_ptr());
  web::TestServer server_{
      [this](web::Router& r) { r.Get("/repos/:id/repo-info", Served(GetRepoInfo, services_)); }};
};

TEST_F(GetRepoInfoTest, AnswersTheEnsuredRowAndSyncsTheRegistry) {
  models::Repository repo = platform_.AddInternalRepo("lib", "Library");
  Reply reply = Get("/repos/1/repo-info");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "repo_uuid", "name", "basic", "add_button",
                                            "delete_button", "auto_normalize", "show_md5",
                                            "show_size", "single_move", "schema_version",
                                            "flags_json", "created_at", "updated_at"}));
  EXPECT_EQ(reply.body["id"], 1);
  // The name comes from the registry row ("Library"), not from the directory "lib".
  EXPECT_EQ(reply.body["name"], "Library");
  EXPECT_EQ(reply.body["basic"], false);
  EXPECT_EQ(reply.body["schema_version"], 3);
  EXPECT_EQ(reply.body["flags_json"], "{}");
  const std::string uuid = reply.body["repo_uuid"];
  // 36 is the length of a textual UUID with its four hyphens (8-4-4-4-12).
  EXPECT_EQ(uuid.size(), 36u);
  // The read created the database and copied the new UUID into the registry.
  EXPECT_TRUE(std::filesystem::exists(platform_.home() + "/lib/repo.db"));
  EXPECT_EQ(platform_.Reload(repo.ID).RepoUUID, uuid);

  // "flags_json" is answered as its text, with the reply escapes.
  auto opened = repository::openRepoScopedDB(platform_.registry(), repo);
  ASSERT_THAT(opened, IsOk());
  // Writes row 1 directly, past the handler, to put quotes and the characters <, & and > into
  // flags_json.
  ASSERT_THAT(
      opened->db->Update<models::RepoInfo>(1, {{"flags_json", std::string(R"({"k":"<a&b>"})")}}),
      IsOk());
  reply = Get("/repos/1/repo-info");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_NE(reply.raw.find(R"("flags_json":"{\"k\":\"\u003ca\u0026b\u003e\"}")"), std::string::npos)
      << reply.raw;
}

TEST_F(GetRepoInfoTest, ErrorReplies) {
  platform_.AddInternalRepo("lib", "lib");                                // 1
  // create_dir=false leaves repository 2 without a root on disk, which gives the 400 opening
  // failure.
  platform_.AddInternalRepo("gone", "gone", "", /*create_dir=*/false);    // 2
  // The registry binds "Y-1" while the seeded row holds "X-1", so the binding check meets two
  // different UUIDs.
  models::Repository bound = platform_.AddInternalRepo("c", "c", "Y-1");  // 3
  SeedInfo(bound, 1, "X-1");
  models::Repository broken = platform_.AddInternalRepo("d", "d", "D-1");  // 4
  SeedInfo(broken, 5, "D-1");

  // Any id that is not a plain unsigned decimal answers 404 like an unknown one, including
  // 18446744073709551616, which is 2^64 and one past the 64-bit range; only an id that trims to
  // empty gives 400.
  struct {
    const char* path;
    int status;
    const char* error;
  } cases[] = {
      {"/repos/abc/repo-info", 404, "repo not found"},
      {"/repos/-1/repo-info", 404, "repo not found"},
      {"/repos/1.0/repo-info", 404, "repo not found"},
      {"/repos/99/repo-info", 404, "repo not found"},
      {"/repos/18446744073709551616/repo-info", 404, "repo not found"},
      {"/repos/%20/repo-info", 400, "missing id"},
      {"/repos/2/repo-info", 400, "prepare repo db failed: repo root not found"},
      {"/repos/3/repo-info", 409, "repo_uuid conflict global=\"Y-1\" repo_db=\"X-1\""},
      {"/repos/4/repo-info", 500,
       "load repo_info failed: repo_info singleton id mismatch: got 5 want 1"},
  };
  for (const auto& c : cases) {
    Reply reply = Get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.raw;
    // Compared as a whole object, so an error reply must hold exactly the one key "error".
    EXPECT_EQ(reply.body, nlohmann::ordered_json({{"error", c.error}})) << c.path;
  }
  // The conflict left the registry row as it was.
  EXPECT_EQ(platform_.Reload(3).RepoUUID, "Y-1");
}

}  // namespace
}  // namespace handlers
