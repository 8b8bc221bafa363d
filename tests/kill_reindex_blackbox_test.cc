// The service killed (SIGKILL) while a full re-index moves files into the
// folders the rule book names for them, then started again: right after the
// restart every file must exist once with its bytes, every record must name
// a present file or be flagged missing, every image file must have its
// record, and the databases must be sound. The test makes a bounded number of
// killed runs at different moments of the pipeline and reports what the
// kills left before the restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "harness/kill_checks.h"
#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::PlacedFile;
using testing_harness::ServiceProcess;
using testing_harness::TempDir;

constexpr int kFiles = 160;
constexpr uint64_t kFileSize = uint64_t{64} << 10;

// After the kill, before the restart: a record naming no file, or an image
// file named by no record?
bool LeftUnfinished(const std::string& root, const std::string& scratch) {
  std::set<std::string> recorded;
  for (const auto& r : testing_harness::ReadRecordsLeftByKill(root + "/repo.db", scratch)) {
    if (!r.is_missing && !testing_harness::Exists(root + "/" + r.path)) return true;
    recorded.insert(r.path);
  }
  for (const auto& [rel, size] : testing_harness::ListISOFiles(root)) {
    if (!recorded.count(rel)) return true;
  }
  return false;
}

struct KilledRun {
  int after = 0;  // records the pipeline had reported done
  bool left_unfinished = false;
  std::vector<std::string> faults;
  size_t recovered = 0;  // recovery log lines of the restart
};

size_t CountRecoveryLines(const ServiceProcess& svc) {
  const std::string all = svc.Stdout() + svc.Stderr();
  size_t count = 0;
  for (size_t at = all.find("RecoverOperationIntents:"); at != std::string::npos;
       at = all.find("RecoverOperationIntents:", at + 1)) {
    ++count;
  }
  return count;
}

KilledRun KilledReindex(int after, std::mt19937& rng) {
  KilledRun run;
  run.after = after;
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  const std::string root = svc.HomeRoot() + "/auto";
  testing_harness::MakeDirs(root);
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  const uint64_t repo = testing_harness::CreateInternalRepo(svc, "auto", "auto", "os");
  if (!repo) return run;
  // The indexing of the new, empty repository ends before the files come.
  if (!svc.WaitForOutput("CreateRepoAutoNormalize: done repo=" + std::to_string(repo),
                         std::chrono::seconds(30))) {
    ADD_FAILURE() << "the new repository was not indexed: " << svc.Stderr();
    return run;
  }
  // Files the rule book sends to "OS/Linux/Ubuntu", arriving after the
  // repository was made, so that the re-index below finds and moves them.
  std::vector<PlacedFile> files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "incoming/ubuntu-22.04-server-" + std::to_string(i) + ".iso";
    testing_harness::WritePatternFile(root + "/" + rel, kFileSize, 500 + i);
    files.push_back({rel, testing_harness::MD5OfFile(root + "/" + rel)});
  }
  auto res =
      svc.Client()->Post("/repos/" + std::to_string(repo) + "/normalize", "", "application/json");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "re-index not started: " << (res ? res->body : "no answer");
    return run;
  }
  const std::string progress = "NormalizePipeline: progress repo_id=" + std::to_string(repo) +
                               " done=" + std::to_string(after) + "/";
  svc.WaitForOutput(progress, std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
  svc.Kill(SIGKILL);
  svc.Wait();
  run.left_unfinished = LeftUnfinished(root, tmp.path() + "/scratch");

  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  if (!svc.Running()) {
    run.faults.push_back("restart failed: " + svc.Stderr());
    return run;
  }
  run.recovered = CountRecoveryLines(svc);
  run.faults = testing_harness::CheckAfterRestart(files, {root}, svc.DBPath());
  return run;
}

TEST(KillReindexBlackboxTest, RelocationKilledAtAnyMoment) {
  std::mt19937 rng(161216);
  std::vector<KilledRun> runs;
  int unfinished = 0, faulty = 0;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(KilledReindex(20 * static_cast<int>(1 + rng() % 7), rng));
    const KilledRun& run = runs.back();
    unfinished += run.left_unfinished;
    faulty += !run.faults.empty();
    std::cerr << "re-index kill after " << run.after
              << " records: " << (run.left_unfinished ? "left unfinished" : "left settled") << ", "
              << run.recovered << " recovery lines, " << run.faults.size()
              << " faults after restart\n";
    for (const std::string& fault : run.faults) std::cerr << "  fault: " << fault << "\n";
  }
  std::cerr << "re-index: " << runs.size() << " killed runs, " << unfinished << " left unfinished, "
            << faulty << " with faults after the restart\n";
  for (const KilledRun& run : runs) {
    EXPECT_TRUE(run.faults.empty()) << "kill after " << run.after << ": " << run.faults.front();
  }
}

}  // namespace
