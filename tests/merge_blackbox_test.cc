// A merge within one file system, end to end: every record moves with its
// file, the records the target holds already are skipped, nothing the merge
// writes on standard output reads as a failed statement, and its journal is
// settled (a restart finds nothing to recover). While a merge runs, neither
// of its repositories changes its place, and its clean-up removes nothing an
// add put into the source meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness/invariants.h"
#include "harness/json_calls.h"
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

// One merge of a repository of many records into an empty one, during which
// both repositories are asked to move to empty folders and the source takes
// an add in place at whatever place it has then. Faults: a move answered 200
// while the merge ran, an answer of 500 or more, and after the merge any
// broken invariant (harness/invariants.h), such as the added file named by
// no registered repository. `reached` tells whether the moves came while
// the merge was running.
std::vector<std::string> PlaceChangesDuringAMerge(int round, bool* reached) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  testing_harness::PlacedContents placed;
  for (int i = 0; i < kFiles; ++i) placed.Place(svc.HomeRoot() + "/psrc/" + RelOf(i));
  for (const char* empty : {"/pdst", "/pnew-src", "/pnew-dst"}) {
    std::filesystem::create_directories(svc.HomeRoot() + empty);
  }
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  if (!svc.Running()) return {"start failed: " + svc.Stderr()};
  const uint64_t src = testing_harness::CreateInternalRepo(svc, "psrc", "psrc");
  const uint64_t dst = testing_harness::CreateInternalRepo(svc, "pdst", "pdst");
  if (!src || !dst || !testing_harness::WaitForMeasuredRecords(svc, src, kFiles)) {
    return {"set-up failed: " + svc.Stderr()};
  }
  auto client = svc.Client();
  const std::string task = testing_harness::StartMerge(svc, src, dst);
  if (task.empty()) return {"merge not started"};
  std::vector<std::string> faults;
  const auto move_to = [&](uint64_t id, const std::string& root) {
    return testing_harness::CallJson(*client, "PUT", "/repos/" + std::to_string(id) + "/path",
                                     {{"root_path", root}, {"is_internal", true}});
  };
  const testing_harness::JsonAnswer moved_src = move_to(src, "pnew-src");
  const testing_harness::JsonAnswer moved_dst = move_to(dst, "pnew-dst");
  const std::string at = testing_harness::HomeRelativeRoot(*client, svc.HomeRoot(), src);
  testing_harness::JsonAnswer added;
  std::string added_md5;
  if (!at.empty()) {
    const std::string rel = at + "/drop/late" + std::to_string(round) + ".iso";
    added_md5 = placed.Place(svc.HomeRoot() + "/" + rel);
    added = testing_harness::CallJson(
        *client, "POST", "/repos/" + std::to_string(src) + "/repoisos", {{"path", rel}});
  }
  *reached = testing_harness::MergeTaskRunning(*client, task);
  if (!*reached) return {};
  for (const auto* answer : {&moved_src, &moved_dst}) {
    if (answer->status != 409) {
      faults.push_back("a move during the merge answered " + answer->Text());
    }
  }
  if (added.status >= 500) faults.push_back("the add answered " + added.Text());
  testing_harness::PollUntil([&] { return !testing_harness::MergeTaskRunning(*client, task); },
                             std::chrono::seconds(60));
  testing_harness::Allowances allowed;
  if (added.status != 201 && !added_md5.empty()) allowed.may_be_unnamed.insert(added_md5);
  for (const std::string& fault : testing_harness::CheckInvariants(svc, placed, allowed)) {
    faults.push_back(fault);
  }
  return faults;
}

TEST(MergeBlackboxTest, RepositoriesOfARunningMergeKeepTheirPlaceAndTheCleanUpKeepsWhatWasAdded) {
  // Bounded rounds: a round counts when the moves came while the merge ran;
  // three are wanted of at most six.
  int reached = 0;
  for (int round = 0; round < 6 && reached < 3; ++round) {
    bool in_time = false;
    const std::vector<std::string> faults = PlaceChangesDuringAMerge(round, &in_time);
    reached += in_time;
    EXPECT_TRUE(faults.empty()) << "round " << round << ":\n"
                                << testing_harness::JoinFaults(faults);
  }
  EXPECT_GT(reached, 0) << "no move came while the merge ran";
}

}  // namespace
