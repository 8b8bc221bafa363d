/*
 * Tests GetRepoStorageSummary end to end through a test HTTP server, against a real main database
 * under a temporary platform root. Each test gets a fresh directory and one internal repository
 * "lib" rooted at home_/lib. Records are written into a repository's own catalogue database. The
 * tests then check the reported counts, sizes, paths, disk capacity, key order and error answers.
 */
#include "handlers/repo_storage_summary.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/db.h"
#include "handlers/handlers.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "orm/db.h"
#include "repository/repo_runtime_db.h"
#include "settings/settings.h"
#include "web/test_server.h"

namespace handlers {
namespace {

namespace fs = std::filesystem;

// status stays 0 and body stays null when no reply arrives; a body that is not JSON parses to a
// discarded value instead of throwing.
struct Reply {
  int status = 0;
  std::string raw;
  nlohmann::json body;
};

class RepoStorageSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "repo_storage_summary_test.XXXXXX").string();
    // mkdtemp replaces XXXXXX to create a unique directory. canonical resolves links, so the paths
    // the tests expect are in resolved form.
    tmp_ = fs::canonical(mkdtemp(tmpl.data())).string();
    settings::Settings s;
    s.platform_root = tmp_;
    // The override comes before HomeRoot, VarDir and opening the database, so every path used in a
    // test derives from tmp_.
    settings::OverrideForTesting(s);
    home_ = s.HomeRoot();
    var_ = s.VarDir();
    fs::create_directories(home_ + "/lib");
    fs::create_directories(var_);
    // The basic repository's catalogue database is kept in var_; BasicRepositoryReportsTheHomeRoot
    // relies on this.
    repository::setBasicRepoDBDir(var_);

    auto main = database::OpenAndMigrateMainDB(var_ + "/discshelf.db");
    ASSERT_TRUE(main.ok()) << main.status().message();
    main_ = *main;
    SetDB(main_);

    lib_.Name = "lib";
    // A relative root; the summary reports it under home_, as EmptyCatalogue expects home_ +
    // "/lib".
    lib_.RootPath = "lib";
    lib_.IsInternal = true;
    ASSERT_TRUE(main_->Insert(lib_).ok());

    server_ = std::make_unique<web::TestServer>(
        [](web::Router& r) { r.Get("/repos/:id/storage-summary", GetRepoStorageSummary); });
  }

  void TearDown() override {
    // The server stops before the database is detached and closed, so no handler can use it during
    // teardown; then the temporary tree is removed and any error is ignored.
    server_.reset();
    SetDB(nullptr);
    if (main_) main_->Close();
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  Reply Get(const std::string& id_text) {
    httplib::Client client("127.0.0.1", server_->port());
    auto res = client.Get("/repos/" + id_text + "/storage-summary");
    Reply out;
    if (!res) {
      ADD_FAILURE() << "no reply";
      return out;
    }
    out.status = res->status;
    out.raw = res->body;
    out.body = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
    return out;
  }

  // Catalogue records with the given sizes (-1: not measured).
  void AddRecords(const models::Repository& repo, const std::vector<int64_t>& sizes) {
    // Opens the repository's own catalogue database, the one the handler counts.
    auto scoped = repository::openRepoScopedDB(repo);
    ASSERT_TRUE(scoped.ok()) << scoped.status().message();
    for (size_t i = 0; i < sizes.size(); ++i) {
      models::RepoISO rec;
      rec.FileName = "r" + std::to_string(i) + ".iso";
      rec.Path = rec.FileName;
      // Insert fills rec.ID, which the UPDATE below uses to find the row.
      ASSERT_TRUE(scoped->db->Insert(rec).ok());
      // An insert stores 0 as "not measured"; set the size afterwards.
      ASSERT_TRUE(scoped->db
                      ->Exec("UPDATE repoisos SET size_bytes = ? WHERE id = ?",
                             {sizes[i], static_cast<int64_t>(rec.ID)})
                      .ok());
    }
    // Closed before any request so the handler opens the database on its own.
    scoped->db->Close();
  }

  static void ExpectCapacityOf(const std::string& path, const nlohmann::json& body) {
    struct statvfs st;
    ASSERT_EQ(statvfs(path.c_str(), &st), 0);
    // The total is the filesystem's block count times the fragment size, which does not vary
    // between calls, so it is compared exactly.
    EXPECT_EQ(body["disk_total_bytes"].get<int64_t>(),
              static_cast<int64_t>(st.f_blocks * st.f_frsize));
    EXPECT_GT(body["disk_total_bytes"].get<int64_t>(), 0);
    // Free space moves with everything else on the machine; it stays within
    // the total.
    EXPECT_GE(body["available_bytes"].get<int64_t>(), 0);
    EXPECT_LE(body["available_bytes"].get<int64_t>(), body["disk_total_bytes"].get<int64_t>());
  }

  std::string tmp_, home_, var_;
  std::shared_ptr<orm::DB> main_;
  models::Repository lib_;
  std::unique_ptr<web::TestServer> server_;
};

// An empty catalogue gives all zero counts, no incomplete flag, and a db_path of repo.db under the
// repository root.
TEST_F(RepoStorageSummaryTest, EmptyCatalogue) {
  Reply r = Get(std::to_string(lib_.ID));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["iso_count"], 0);
  EXPECT_EQ(r.body["size_known_count"], 0);
  EXPECT_EQ(r.body["size_missing_count"], 0);
  EXPECT_EQ(r.body["total_size_bytes"], 0);
  EXPECT_EQ(r.body["has_incomplete_size"], false);
  EXPECT_EQ(r.body["repo_id"], lib_.ID);
  EXPECT_EQ(r.body["repo_name"], "lib");
  EXPECT_EQ(r.body["root_path"], home_ + "/lib");
  EXPECT_EQ(r.body["db_path"], home_ + "/lib/repo.db");
  ExpectCapacityOf(home_ + "/lib", r.body);
  // Keys in alphabetical order, as written.
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order of the raw text, whereas r.body (plain
  // nlohmann::json) keeps its keys sorted, so only this parse shows how the reply was written.
  const auto ordered = nlohmann::ordered_json::parse(r.raw);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"available_bytes", "db_path", "disk_total_bytes",
                                            "has_incomplete_size", "iso_count", "repo_id",
                                            "repo_name", "root_path", "size_known_count",
                                            "size_missing_count", "total_size_bytes"}));
}

TEST_F(RepoStorageSummaryTest, CountsMeasuredAndUnmeasuredRecords) {
  // Sizes 10, -1, 0 give three records: -1 is unmeasured, while 0 set explicitly counts as known.
  // That makes known 2, missing 1, and total 10 + 0 = 10; one missing size sets
  // has_incomplete_size.
  AddRecords(lib_, {10, -1, 0});
  // Blanks around the id are trimmed.
  Reply r = Get("%20" + std::to_string(lib_.ID) + "%20");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["iso_count"], 3);
  EXPECT_EQ(r.body["size_known_count"], 2);
  EXPECT_EQ(r.body["size_missing_count"], 1);
  EXPECT_EQ(r.body["total_size_bytes"], 10);
  EXPECT_EQ(r.body["has_incomplete_size"], true);
}

// A basic repository rooted at home_ keeps its catalogue database in var_, not under its root;
// sizes 5 + 7 give 12 with none missing.
TEST_F(RepoStorageSummaryTest, BasicRepositoryReportsTheHomeRoot) {
  models::Repository basic;
  basic.Name = "基础仓库";
  basic.Basic = true;
  basic.RootPath = home_;
  basic.IsInternal = true;
  ASSERT_TRUE(main_->Insert(basic).ok());
  AddRecords(basic, {5, 7});
  Reply r = Get(std::to_string(basic.ID));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["root_path"], home_);
  EXPECT_EQ(r.body["db_path"], var_ + "/repo.db");
  EXPECT_EQ(r.body["total_size_bytes"], 12);
  EXPECT_EQ(r.body["has_incomplete_size"], false);
  ExpectCapacityOf(home_, r.body);
}

TEST_F(RepoStorageSummaryTest, Errors) {
  struct Case {
    std::string id;
    int status;
    std::string error;
  };
  // "%20" decodes to a blank that trims to empty and answers 400; a non-numeric id and an unknown
  // numeric id both answer 404 "repo not found".
  const std::vector<Case> cases = {
      {"%20", 400, "missing id"},
      {"abc", 404, "repo not found"},
      {"4242", 404, "repo not found"},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.body["error"], c.error) << c.id;
  }

  // Removing the root makes opening the catalogue fail with 400; the last check shows the handler
  // does not recreate the directory.
  fs::remove_all(home_ + "/lib");
  Reply r = Get(std::to_string(lib_.ID));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "prepare repo db failed: repo root not found");
  EXPECT_FALSE(fs::exists(home_ + "/lib"));
}

}  // namespace
}  // namespace handlers
