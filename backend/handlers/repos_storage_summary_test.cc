/*
 * Tests GetRepoStorageSummary through HandlerTest, registering one internal repository "lib" for
 * each test. The cases cover an empty catalogue with its paths and key order, and records with
 * measured and unmeasured sizes. They also cover a basic repository whose root is the home root,
 * and the error replies, including a root removed from disk. AddRecords writes catalogue rows
 * directly, and ExpectCapacityOf checks the capacity fields against statvfs.
 */
#include "handlers/repos_storage_summary.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "handlers/handler_test_util.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "repository/repo_runtime_db.h"

namespace handlers {
namespace {

using base::testing::IsOk;

namespace fs = std::filesystem;
using testing::HttpReply;

// The internal repository "lib" (no database yet) and the endpoint.
class RepoStorageSummaryTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // lib_ gets a registry row and a directory but no database; the first request creates it.
    lib_ = platform_.AddInternalRepo("lib", "lib");
    Serve([this](web::Router& r) {
      r.Get("/repos/:id/storage-summary", Served(GetRepoStorageSummary));
    });
  }

  HttpReply Summary(const std::string& id_text) {
    return Get("/repos/" + id_text + "/storage-summary");
  }

  // Catalogue records with the given sizes (-1: not measured).
  void AddRecords(const models::Repository& repo, const std::vector<int64_t>& sizes) {
    repository::RepoDatabase scoped = OpenRepo(repo);
    ASSERT_NE(scoped.db, nullptr);
    for (size_t i = 0; i < sizes.size(); ++i) {
      models::RepoISO rec;
      rec.FileName = "r" + std::to_string(i) + ".iso";
      rec.Path = rec.FileName;
      // rec.ID is used in the update below, so the insert must have filled it.
      ASSERT_THAT(scoped.db->Insert(rec), IsOk());
      // An insert stores 0 as "not measured"; set the size afterwards.
      ASSERT_TRUE(scoped.db
                      ->Exec("UPDATE repoisos SET size_bytes = ? WHERE id = ?",
                             {sizes[i], static_cast<int64_t>(rec.ID)})
                      .ok());
    }
    scoped.db->Close();
  }

  static void ExpectCapacityOf(const std::string& path, const nlohmann::ordered_json& body) {
    struct statvfs st;
    ASSERT_EQ(statvfs(path.c_str(), &st), 0);
    // Recomputes the total as f_blocks times f_frsize, the product the handler reports, so the two
    // must match exactly; for example, 1000 blocks of 4096 bytes give 4096000.
    EXPECT_EQ(body["disk_total_bytes"].get<int64_t>(),
              static_cast<int64_t>(st.f_blocks * st.f_frsize));
    EXPECT_GT(body["disk_total_bytes"].get<int64_t>(), 0);
    // Free space moves with everything else on the machine; it stays within
    // the total.
    EXPECT_GE(body["available_bytes"].get<int64_t>(), 0);
    EXPECT_LE(body["available_bytes"].get<int64_t>(), body["disk_total_bytes"].get<int64_t>());
  }

  models::Repository lib_;
};

TEST_F(RepoStorageSummaryTest, EmptyCatalogue) {
  HttpReply r = Summary(std::to_string(lib_.ID));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["iso_count"], 0);
  EXPECT_EQ(r.body["size_known_count"], 0);
  EXPECT_EQ(r.body["size_missing_count"], 0);
  EXPECT_EQ(r.body["total_size_bytes"], 0);
  EXPECT_EQ(r.body["has_incomplete_size"], false);
  EXPECT_EQ(r.body["repo_id"], lib_.ID);
  EXPECT_EQ(r.body["repo_name"], "lib");
  // The registry holds the relative root "lib", while the reply carries the absolute home()/lib,
  // and db_path adds the default repo.db.
  EXPECT_EQ(r.body["root_path"], home() + "/lib");
  EXPECT_EQ(r.body["db_path"], home() + "/lib/repo.db");
  ExpectCapacityOf(home() + "/lib", r.body);
  // Keys in alphabetical order, as written.
  std::vector<std::string> keys;
  // Parsed from the raw text as ordered_json, which keeps keys in the order they were written.
  const auto ordered = nlohmann::ordered_json::parse(r.raw);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"available_bytes", "db_path", "disk_total_bytes",
                                            "has_incomplete_size", "iso_count", "repo_id",
                                            "repo_name", "root_path", "size_known_count",
                                            "size_missing_count", "total_size_bytes"}));
}

TEST_F(RepoStorageSummaryTest, CountsMeasuredAndUnmeasuredRecords) {
  // Sizes 10 and 0 are >= 0 and count as known (2), -1 is missing (1), the total is 10 + 0 = 10,
  // and 3 - 2 >= 1 makes has_incomplete_size true.
  AddRecords(lib_, {10, -1, 0});
  // Blanks around the id are trimmed.
  HttpReply r = Summary("%20" + std::to_string(lib_.ID) + "%20");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["iso_count"], 3);
  EXPECT_EQ(r.body["size_known_count"], 2);
  EXPECT_EQ(r.body["size_missing_count"], 1);
  EXPECT_EQ(r.body["total_size_bytes"], 10);
  EXPECT_EQ(r.body["has_incomplete_size"], true);
}

TEST_F(RepoStorageSummaryTest, BasicRepositoryReportsTheHomeRoot) {
  models::Repository basic;
  basic.Name = "基础仓库";
  basic.Basic = true;
  basic.RootPath = home();
  basic.IsInternal = true;
  // Inserted straight into the main database with basic set and the home root itself as an
  // absolute root.
  ASSERT_THAT(platform_.main_db().Insert(basic), IsOk());
  AddRecords(basic, {5, 7});
  HttpReply r = Summary(std::to_string(basic.ID));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["root_path"], home());
  // The basic repository's database lies under var(), not under its root.
  EXPECT_EQ(r.body["db_path"], platform_.var() + "/repo.db");
  // Both sizes are known: 5 + 7 = 12, and 2 - 2 = 0 leaves has_incomplete_size false.
  EXPECT_EQ(r.body["total_size_bytes"], 12);
  EXPECT_EQ(r.body["has_incomplete_size"], false);
  ExpectCapacityOf(home(), r.body);
}

TEST_F(RepoStorageSummaryTest, Errors) {
  struct Case {
    std::string id;
    int status;
    std::string error;
  };
  // An id that trims to empty gives 400; a non-number and an unknown number both give 404.
  const std::vector<Case> cases = {
      {"%20", 400, "missing id"},
      {"abc", 404, "repo not found"},
      {"4242", 404, "repo not found"},
  };
  for (const Case& c : cases) {
    HttpReply r = Summary(c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.body["error"], c.error) << c.id;
  }

  // With the root removed, opening the database fails with a 400, and the check after the reply
  // shows the handler did not recreate the directory.
  fs::remove_all(home() + "/lib");
  HttpReply r = Summary(std::to_string(lib_.ID));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "prepare repo db failed: repo root not found");
  EXPECT_FALSE(fs::exists(home() + "/lib"));
}

}  // namespace
}  // namespace handlers
