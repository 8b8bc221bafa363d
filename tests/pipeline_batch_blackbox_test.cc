// The service killed while the pipeline after a full re-index is filling in
// sizes and digests, then started again: every row is either fully measured
// (with the file's true digest) or still blank, every relocated file is named
// by its row, and the next run (an incremental re-index, as a user would run
// one) finishes the records the kill left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;

struct Row {
  std::string path;
  std::string md5;
  int64_t size = 0;
};

// Every catalogue row by id, read straight from the repository database.
std::map<int64_t, Row> ReadRows(const std::string& db_path) {
  std::map<int64_t, Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "open " << db_path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, path, md5, size_bytes FROM repoisos", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Row r;
      r.path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      r.md5 = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
      r.size = sqlite3_column_int64(stmt, 3);
      rows[sqlite3_column_int64(stmt, 0)] = r;
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

nlohmann::json PostJSON(ServiceProcess& svc, const std::string& path, const std::string& body) {
  auto res = svc.Client()->Post(path, body, "application/json");
  EXPECT_TRUE(res) << path;
  if (!res) return nullptr;
  EXPECT_EQ(res->status, 200) << path << " " << res->body;
  return nlohmann::json::parse(res->body, nullptr, false);
}

// Checks the rows against the files below `root`: each row names a file
// there, a measured row carries that file's size and digest, an unmeasured
// one is blank (never half written); each ISO file has a row. Returns the
// number of measured rows.
int CheckRows(const std::string& root, const std::map<int64_t, Row>& rows) {
  int measured = 0;
  std::map<std::string, int> named;
  for (const auto& [id, r] : rows) {
    ++named[r.path];
    const std::string file = root + "/" + r.path;
    EXPECT_TRUE(testing_harness::Exists(file)) << "row " << id << " names no file: " << r.path;
    if (!r.md5.empty()) {
      ++measured;
      EXPECT_EQ(r.md5, testing_harness::MD5OfFile(file)) << r.path;
      EXPECT_GT(r.size, 0) << r.path;
    } else {
      EXPECT_EQ(r.size, -1) << "size stored without its digest: " << r.path;
    }
  }
  for (const auto& [path, size] : testing_harness::ListISOFiles(root)) {
    EXPECT_EQ(named[path], 1) << "file not named by exactly one row: " << path;
  }
  return measured;
}

TEST(PipelineBatchBlackboxTest, KilledMidBatchIsFinishedByTheNextRun) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  const std::string root = svc.HomeRoot() + "/batch";
  testing_harness::MakeDirs(root);
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();

  auto created = svc.Client()->Post(
      "/repos",
      nlohmann::json(
          {{"name", "batch"}, {"root_path", "batch"}, {"is_internal", true}, {"repo_type", "none"}})
          .dump(),
      "application/json");
  ASSERT_TRUE(created && created->status == 200) << (created ? created->body : "no answer");
  const uint64_t repo_id = nlohmann::json::parse(created->body)["id"];
  // The creation indexes the (empty) root in the background; the files come after.
  ASSERT_TRUE(svc.WaitForOutput("CreateRepoAutoNormalize: done", std::chrono::seconds(60)))
      << svc.Stderr();

  // Enough records that the run is still far from its end when the kill
  // comes; one in a hundred is moved by the default rule book.
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, i % 100 == 0 ? "in/ubuntu-%05d.iso" : "in/disc-%05d.iso", i);
    testing_harness::WritePatternFile(root + "/" + name, 8192, static_cast<uint32_t>(i + 1));
  }

  const std::string id = std::to_string(repo_id);
  const size_t log_from = svc.Stderr().size();
  nlohmann::json indexed = PostJSON(svc, "/repos/" + id + "/normalize", "");
  ASSERT_EQ(indexed.value("iso_count", 0), kFiles) << indexed.dump();
  ASSERT_TRUE(svc.WaitForOutput("NormalizePipeline: progress repo_id=" + id + " done=1000/",
                                std::chrono::seconds(120)))
      << svc.Stderr();
  svc.Kill(SIGKILL);
  svc.Wait();
  ASSERT_EQ(svc.Stderr().find("NormalizePipeline: done repo_id=" + id, log_from), std::string::npos)
      << "the run ended before the kill";

  const std::string db = root + "/repo.db";
  std::map<int64_t, Row> rows = ReadRows(db);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kFiles));
  const int measured = CheckRows(root, rows);
  EXPECT_GE(measured, 500) << "the batches written before the kill must stay";
  EXPECT_LT(measured, kFiles);

  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  nlohmann::json again = PostJSON(svc, "/repos/" + id + "/normalize/incremental", "");
  EXPECT_EQ(again.value("existing_missing_meta_count", -1), kFiles - measured) << again.dump();
  ASSERT_TRUE(svc.WaitForOutput("NormalizePipeline: done repo_id=" + id + " total=" +
                                    std::to_string(kFiles - measured) + " record_failed=0",
                                std::chrono::seconds(120)))
      << svc.Stderr();
  svc.Kill(SIGTERM);
  svc.Wait();
  rows = ReadRows(db);
  EXPECT_EQ(CheckRows(root, rows), kFiles);
}

}  // namespace
