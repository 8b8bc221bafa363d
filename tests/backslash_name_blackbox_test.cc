// A backslash in a stored record path, through the running program: a file
// whose name holds a backslash is catalogued by the re-index under that name
// and stays reachable through its record (download, refresh, move); a row
// that another client wrote with backslashes as separators still finds its
// file in the folder they name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "harness/kill_checks.h"
#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;

std::string RecordURL(uint64_t repo, uint64_t iso) {
  return "/repos/" + std::to_string(repo) + "/repoisos/" + std::to_string(iso);
}

// Download, refresh and move to `target` of the record `path` in `repo`,
// whose file holds `content` at `source_file`; the file then lies at
// `target_file` and downloads through the moved record.
void ReachThroughRecord(ServiceProcess& svc, uint64_t repo, uint64_t target,
                        const std::string& path, const std::string& content,
                        const std::string& source_file, const std::string& target_file) {
  SCOPED_TRACE(path);
  auto client = svc.Client();
  const uint64_t iso = testing_harness::RecordIdOf(svc, repo, path);
  ASSERT_NE(iso, 0u);

  auto download = client->Get(RecordURL(repo, iso) + "/download");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200) << download->body;
  EXPECT_EQ(download->body, content);

  auto refreshed = client->Post(RecordURL(repo, iso) + "/refresh", "", "application/json");
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->status, 200) << refreshed->body;
  nlohmann::json reply = nlohmann::json::parse(refreshed->body);
  EXPECT_EQ(reply["message"], "record metadata refreshed");
  EXPECT_EQ(reply["exists"], true);
  EXPECT_EQ(reply["record"]["is_missing"], false);

  auto moved =
      client->Post(RecordURL(repo, iso) + "/move",
                   nlohmann::json({{"target_repo_id", target}}).dump(), "application/json");
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->status, 200) << moved->body;
  reply = nlohmann::json::parse(moved->body);
  EXPECT_EQ(reply["path"], path);
  EXPECT_FALSE(testing_harness::Exists(source_file));
  EXPECT_EQ(testing_harness::ReadFile(target_file), content);

  const uint64_t moved_id = reply["target_repo_iso_id"];
  auto again = client->Get(RecordURL(target, moved_id) + "/download");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(again->body, content);
}

TEST(BackslashNameBlackboxTest, RecordPathsWithBackslashesReachTheirFiles) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  testing_harness::MakeDirs(svc.HomeRoot() + "/shelf");
  testing_harness::MakeDirs(svc.HomeRoot() + "/other");
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  const uint64_t shelf = testing_harness::CreateInternalRepo(svc, "shelf", "shelf");
  const uint64_t other = testing_harness::CreateInternalRepo(svc, "other", "other");
  ASSERT_NE(shelf, 0u);
  ASSERT_NE(other, 0u);

  // A name holding a backslash, catalogued by the re-index and hashed by
  // the pipeline.
  const std::string shelf_root = svc.HomeRoot() + "/shelf";
  const std::string other_root = svc.HomeRoot() + "/other";
  testing_harness::WriteFile(shelf_root + "/back\\slash.iso", "named with a backslash");
  auto indexed =
      svc.Client()->Post("/repos/" + std::to_string(shelf) + "/normalize", "", "application/json");
  ASSERT_TRUE(indexed);
  ASSERT_EQ(indexed->status, 200) << indexed->body;
  ASSERT_TRUE(testing_harness::WaitForMeasuredRecords(svc, shelf, 1));
  ReachThroughRecord(svc, shelf, other, "back\\slash.iso", "named with a backslash",
                     shelf_root + "/back\\slash.iso", other_root + "/back\\slash.iso");

  // A row written by another client with a backslash for "/".
  testing_harness::WriteFile(shelf_root + "/OS/win.iso", "in a folder");
  testing_harness::ExecSQL(shelf_root + "/repo.db",
                           "INSERT INTO repoisos (file_name, path, size_bytes, md5) "
                           "VALUES ('win.iso', 'OS\\win.iso', 11, '')");
  ReachThroughRecord(svc, shelf, other, "OS\\win.iso", "in a folder", shelf_root + "/OS/win.iso",
                     other_root + "/OS/win.iso");
}

}  // namespace
