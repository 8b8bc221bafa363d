// A merge within one file system, end to end: every record moves with its
// file, the records the target holds already are skipped, nothing the merge
// writes on standard output reads as a failed statement, and its journal is
// settled (a restart finds nothing to recover).
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness/kill_checks.h"
#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;

// More records than the journal takes in one batch, so that batches follow
// one another.
constexpr int kFiles = 150;

std::string RelOf(int i) {
  return "d" + std::to_string(i % 4) + "/img" + std::to_string(i) + ".iso";
}

// The lines of `text` that hold `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

TEST(MergeBlackboxTest, MergeWithinOneFileSystemMovesEveryRecordQuietlyAndSettlesItsJournal) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  const std::string src_root = svc.HomeRoot() + "/msrc";
  const std::string dst_root = svc.HomeRoot() + "/mdst";
  for (int i = 0; i < kFiles; ++i) {
    testing_harness::WritePatternFile(src_root + "/" + RelOf(i), 4096 + i, 10 + i);
  }
  // The target holds the first path already, with a file of its own.
  testing_harness::WritePatternFile(dst_root + "/" + RelOf(0), 512, 7);

  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  const uint64_t src = testing_harness::CreateInternalRepo(svc, "msrc", "msrc");
  const uint64_t dst = testing_harness::CreateInternalRepo(svc, "mdst", "mdst");
  ASSERT_TRUE(src && dst);
  ASSERT_TRUE(testing_harness::WaitForMeasuredRecords(svc, src, kFiles));
  ASSERT_TRUE(testing_harness::WaitForMeasuredRecords(svc, dst, 1));
  const size_t quiet_before = LinesWith(svc.Stdout(), "record not found").size();

  const std::string task = testing_harness::StartMerge(svc, src, dst);
  ASSERT_FALSE(task.empty());
  auto client = svc.Client();
  nlohmann::json snap;
  ASSERT_TRUE(testing_harness::PollUntil(
      [&] {
        auto res = client->Get("/repos/merge-transfer/tasks/" + task);
        if (!res || res->status != 200) return false;
        snap = nlohmann::json::parse(res->body);
        return snap.value("status", "") != "running";
      },
      std::chrono::seconds(60)))
      << snap.dump();
  ASSERT_EQ(snap["status"], "completed") << snap.dump();
  EXPECT_EQ(snap["flow"]["merged"], kFiles - 1) << snap.dump();
  EXPECT_EQ(snap["flow"]["skipped_record_exists"], 1) << snap.dump();
  EXPECT_EQ(snap["flow"]["failed"], 0) << snap.dump();
  for (int i = 1; i < kFiles; ++i) {
    EXPECT_TRUE(testing_harness::Exists(dst_root + "/" + RelOf(i))) << RelOf(i);
  }
  EXPECT_EQ(testing_harness::ListRecords(svc, dst).size(), static_cast<size_t>(kFiles));

  // The re-check of the target for each record is no failed statement.
  const std::vector<std::string> failed = LinesWith(svc.Stdout(), "record not found");
  EXPECT_EQ(failed.size(), quiet_before) << failed.back();

  // Every journal row the merge wrote was removed: a restart recovers nothing.
  svc.Kill(SIGTERM);
  svc.Wait();
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  EXPECT_TRUE(LinesWith(svc.Stdout() + svc.Stderr(), "RecoverOperationIntents:").empty())
      << svc.Stdout();
}

}  // namespace
