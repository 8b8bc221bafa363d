// The service killed (SIGKILL) at moments of a move between two file systems
// (or two bind mounts of one), of a merge onto another file system, of an
// add by copy and of a relocation into a folder that is a mount point, then
// started again: right after
// the restart, before anything else runs, every file must exist exactly once
// with its bytes, every record must name a present file or be flagged
// missing, every image file must have its record, and the databases must be
// sound. Each test makes a bounded number of killed runs at different
// moments and reports what the kills left before the restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "harness/json_calls.h"
#include "harness/kill_checks.h"
#include "harness/private_mounts.h"
#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::PlacedFile;
using testing_harness::ServiceProcess;
using testing_harness::TempDir;

// What one killed run found.
struct KilledRun {
  std::string point;                // when the kill came
  bool left_unfinished = false;     // a target record or file was there beside the source
  std::vector<std::string> faults;  // after the restart
  std::string recovery;             // the restart's recovery log lines
};

// The restart's recovery lines.
std::string RecoveryLines(const ServiceProcess& svc) {
  std::string out;
  const std::string all = svc.Stdout() + svc.Stderr();
  size_t at = 0;
  while ((at = all.find("RecoverOperationIntents:", at)) != std::string::npos) {
    const size_t end = all.find('\n', at);
    out += all.substr(at, end - at) + "\n";
    at = end;
  }
  return out;
}

// After the kill, before the restart: is a path recorded in both
// repositories, or does a record name a file that is not there?
bool LeftUnfinished(const std::string& source_root, const std::string& target_root,
                    const std::string& scratch) {
  std::vector<std::vector<testing_harness::StoredRecord>> records;
  for (const std::string& root : {source_root, target_root}) {
    records.emplace_back();
    if (!testing_harness::Exists(root + "/repo.db")) continue;
    records.back() = testing_harness::ReadRecordsLeftByKill(
        root + "/repo.db", scratch + "/" + std::to_string(records.size()));
    for (const auto& r : records.back()) {
      if (!r.is_missing && !testing_harness::Exists(root + "/" + r.path)) return true;
    }
  }
  for (const auto& t : records[1]) {
    for (const auto& s : records[0]) {
      if (s.path == t.path) return true;
    }
  }
  return false;
}

// Restarts the killed service and checks the invariants at once, then that
// the temporaries are swept.
void RestartAndCheckService(ServiceProcess& svc, const std::vector<PlacedFile>& files,
                            const std::vector<std::string>& roots, KilledRun* run) {
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  if (!svc.Running()) {
    run->faults.push_back("restart failed: " + svc.Stderr());
    return;
  }
  run->recovery = RecoveryLines(svc);
  run->faults = testing_harness::CheckAfterRestart(files, roots, svc.DBPath());
  for (const std::string& root : roots) {
    if (!testing_harness::PollUntil([&] { return !testing_harness::HasTemporary(root); },
                                    std::chrono::seconds(30))) {
      run->faults.push_back("temporary left below " + root);
    }
  }
}

void Report(const char* what, const std::vector<KilledRun>& runs) {
  int unfinished = 0, faulty = 0;
  for (const KilledRun& run : runs) {
    unfinished += run.left_unfinished;
    faulty += !run.faults.empty();
    std::cerr << what << " kill at " << run.point
              << (run.left_unfinished ? ": left unfinished" : ": left settled") << ", "
              << run.faults.size() << " faults after restart\n"
              << run.recovery;
    for (const std::string& fault : run.faults) std::cerr << "  fault: " << fault << "\n";
  }
  std::cerr << what << ": " << runs.size() << " killed runs, " << unfinished << " left unfinished, "
            << faulty << " with faults after the restart\n";
}

// Six killed runs of `one` (given the run's index, the moment of the kill and
// the random source), killed by turns once a temporary is there, once the
// copy is placed and at a random moment; reported as `what`, and no run may
// leave a fault after its restart.
void ExpectNoFaultAfterKills(
    const char* what, uint32_t seed,
    const std::function<KilledRun(int, const std::string&, std::mt19937&)>& one) {
  std::mt19937 rng(seed);
  const char* points[] = {"temporary", "placed", "random"};
  std::vector<KilledRun> runs;
  for (int i = 0; i < 6; ++i) runs.push_back(one(i, points[i % 3], rng));
  Report(what, runs);
  for (const KilledRun& run : runs) {
    EXPECT_TRUE(run.faults.empty()) << "kill at " << run.point << ": " << run.faults.front();
  }
}

// A platform for one killed run: the source repository "src" on the home
// disk holding `files` (relative path and size, contents by seed from
// `seed`), the target repository "dst" on a tmpfs of `tmpfs_size` (or, with
// no size, on a bind mount of a folder of the home disk's file system), both
// registered and the source's records measured, the service running.
class TwoDevices {
 public:
  TwoDevices(const std::string& tmpfs_size,
             const std::vector<std::pair<std::string, uint64_t>>& files, uint32_t seed)
      : svc(tmp_.path()),
        source_root(svc.HomeRoot() + "/src"),
        target_root(svc.HomeRoot() + "/dst") {
    const std::string error =
        tmpfs_size.empty() ? testing_harness::BindMount(tmp_.path() + "/elsewhere", target_root)
                           : testing_harness::MountTmpfs(target_root, tmpfs_size);
    if (!error.empty()) {
      ADD_FAILURE() << error;
      return;
    }
    unmount_.emplace(target_root);
    for (const auto& [rel, size] : files) {
      testing_harness::WritePatternFile(source_root + "/" + rel, size, seed++);
      placed.push_back({rel, testing_harness::MD5OfFile(source_root + "/" + rel)});
    }
    svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
    src = testing_harness::CreateInternalRepo(svc, "src", "src");
    dst = testing_harness::CreateInternalRepo(svc, "dst", "dst");
    ready_ = src && dst &&
             (files.empty() || testing_harness::WaitForMeasuredRecords(svc, src, files.size()));
    if (!ready_) ADD_FAILURE() << "set-up failed: " << svc.Stderr();
  }
  bool ready() const { return ready_; }

  // Kills the service and notes what the kill left.
  void Kill(KilledRun* run) {
    svc.Kill(SIGKILL);
    svc.Wait();
    run->left_unfinished = LeftUnfinished(source_root, target_root, tmp_.path() + "/scratch");
  }
  void RestartAndCheck(KilledRun* run) {
    RestartAndCheckService(svc, placed, {source_root, target_root}, run);
  }

 private:
  TempDir tmp_;

 public:
  ServiceProcess svc;
  const std::string source_root;
  const std::string target_root;
  std::vector<PlacedFile> placed;
  uint64_t src = 0;
  uint64_t dst = 0;

 private:
  std::optional<testing_harness::UnmountAtEnd> unmount_;
  bool ready_ = false;
};

constexpr uint64_t kMoveFileSize = uint64_t{96} << 20;

// One move of one large file from the home disk to a tmpfs (or, with no
// size, to a bind mount of the home disk), killed at `point`.
KilledRun KilledMove(int index, const std::string& point, std::mt19937& rng,
                     const std::string& tmpfs_size = "256m") {
  KilledRun run;
  run.point = point + (tmpfs_size.empty() ? " (bind mount)" : "");
  const std::string rel = "images/big" + std::to_string(index) + ".iso";
  TwoDevices two(tmpfs_size, {{rel, kMoveFileSize}}, 7 + index);
  if (!two.ready()) return run;
  ServiceProcess& svc = two.svc;
  const uint64_t src = two.src, dst = two.dst;
  const std::string fast = two.target_root;
  const uint64_t iso_id = testing_harness::RecordIdOf(svc, src, rel);

  std::jthread mover([&] {
    auto client = svc.Client();
    client->set_read_timeout(120);
    // The answer is lost with the kill; only what is on disk counts.
    client->Post("/repos/" + std::to_string(src) + "/repoisos/" + std::to_string(iso_id) + "/move",
                 nlohmann::json({{"target_repo_id", dst}}).dump(), "application/json");
  });
  const auto bound = std::chrono::seconds(30);
  if (point == "temporary" || point == "mid-copy") {
    testing_harness::SpinUntil([&] { return testing_harness::HasTemporary(fast); }, bound);
    if (point == "mid-copy") {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
    }
  } else if (point == "placed") {
    testing_harness::SpinUntil([&] { return testing_harness::Exists(fast + "/" + rel); }, bound);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
  }
  two.Kill(&run);
  mover.join();  // before the restart, which the request must not reach
  two.RestartAndCheck(&run);
  return run;
}

TEST(KillTransferBlackboxTest, MoveAcrossDevicesKilledAtAnyMoment) {
  ASSERT_EQ(testing_harness::PrivateMountNamespace::error, "");
  std::mt19937 rng(20261216);
  const char* points[] = {"temporary", "mid-copy", "placed", "random"};
  std::vector<KilledRun> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(KilledMove(i, points[i % 4], rng));
  // One file system seen through two mounts: the rename fails with EXDEV
  // though both report one device, so the file is copied just the same.
  for (int i = 8; i < 12; ++i) runs.push_back(KilledMove(i, points[i % 4], rng, ""));
  Report("move", runs);
  for (const KilledRun& run : runs) {
    EXPECT_TRUE(run.faults.empty()) << "kill at " << run.point << ": " << run.faults.front();
  }
}

constexpr int kMergeFiles = 10;
constexpr uint64_t kMergeFileSize = uint64_t{20} << 20;

// One merge of a repository on the home disk into one on a tmpfs, killed
// once the task has processed `after` records and a short random pause.
KilledRun KilledMerge(int after, std::mt19937& rng) {
  KilledRun run;
  run.point = "after " + std::to_string(after) + " records";
  std::vector<std::pair<std::string, uint64_t>> files;
  for (int i = 0; i < kMergeFiles; ++i) {
    files.push_back(
        {"d" + std::to_string(i % 3) + "/img" + std::to_string(i) + ".iso", kMergeFileSize + i});
  }
  TwoDevices two("256m", files, 100);
  if (!two.ready()) return run;
  ServiceProcess& svc = two.svc;
  const uint64_t src = two.src, dst = two.dst;
  auto client = svc.Client();
  auto started =
      client->Post("/repos/merge-transfer",
                   nlohmann::json({{"source_repo_id", src}, {"target_repo_id", dst}}).dump(),
                   "application/json");
  if (!started || started->status != 202) {
    ADD_FAILURE() << "merge not started: " << (started ? started->body : "no answer");
    return run;
  }
  const std::string task = nlohmann::json::parse(started->body)["task_id"];
  testing_harness::SpinUntil(
      [&] {
        auto res = client->Get("/repos/merge-transfer/tasks/" + task);
        if (!res || res->status != 200) return true;
        nlohmann::json snap = nlohmann::json::parse(res->body, nullptr, false);
        return !snap.is_object() || snap.value("processed", 0) >= after ||
               snap.value("status", "") != "running";
      },
      std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
  two.Kill(&run);
  two.RestartAndCheck(&run);
  return run;
}

TEST(KillTransferBlackboxTest, MergeAcrossDevicesKilledAtAnyMoment) {
  ASSERT_EQ(testing_harness::PrivateMountNamespace::error, "");
  std::mt19937 rng(1216);
  std::vector<KilledRun> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(KilledMerge(static_cast<int>(rng() % kMergeFiles), rng));
  Report("merge", runs);
  for (const KilledRun& run : runs) {
    EXPECT_TRUE(run.faults.empty()) << "kill " << run.point << ": " << run.faults.front();
  }
}

}  // namespace

namespace {

// One add by copy of a large file from the home disk into the repository on
// the tmpfs, killed at `point`. The source must stay whole where it is; the
// target may hold at most one copy, and only one its record names.
KilledRun KilledAdd(int index, const std::string& point, std::mt19937& rng) {
  KilledRun run;
  run.point = point;
  TwoDevices two("256m", {}, 0);
  if (!two.ready()) return run;
  ServiceProcess& svc = two.svc;
  const std::string rel = "incoming/add" + std::to_string(index) + ".iso";
  const std::string source = svc.HomeRoot() + "/" + rel;
  testing_harness::WritePatternFile(source, kMoveFileSize, 300 + index);
  const std::string md5 = testing_harness::MD5OfFile(source);
  const std::string copy = two.target_root + "/manual_added/add" + std::to_string(index) + ".iso";

  std::jthread adder([&] {
    auto client = svc.Client();
    client->set_read_timeout(120);
    client->Post("/repos/" + std::to_string(two.dst) + "/repoisos",
                 nlohmann::json({{"path", rel}}).dump(), "application/json");
  });
  const auto bound = std::chrono::seconds(30);
  if (point == "temporary") {
    testing_harness::SpinUntil([&] { return testing_harness::HasTemporary(two.target_root); },
                               bound);
  } else if (point == "placed") {
    testing_harness::SpinUntil([&] { return testing_harness::Exists(copy); }, bound);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
  }
  two.Kill(&run);
  adder.join();  // before the restart, which the request must not reach
  // A copy in place that no record names yet is what a kill must not leave.
  run.left_unfinished = testing_harness::Exists(copy);
  for (const auto& r : testing_harness::ReadRecordsLeftByKill(two.target_root + "/repo.db",
                                                              svc.root() + "/scratch-add")) {
    if (two.target_root + "/" + r.path == copy) run.left_unfinished = false;
  }
  two.RestartAndCheck(&run);
  if (testing_harness::MD5OfFile(source) != md5) run.faults.push_back("source changed: " + source);
  if (testing_harness::Exists(copy) && testing_harness::MD5OfFile(copy) != md5) {
    run.faults.push_back("copy not whole: " + copy);
  }
  return run;
}

TEST(KillTransferBlackboxTest, AddByCopyKilledAtAnyMoment) {
  ASSERT_EQ(testing_harness::PrivateMountNamespace::error, "");
  ExpectNoFaultAfterKills("add", 5, KilledAdd);
}

}  // namespace

namespace {

// A move between two bind mounts of one file system copies the file, and
// does so with the catalogue locks let go: a rename of another record of
// the source repository is answered while the copy is still being written.
TEST(KillTransferBlackboxTest, MoveAcrossBindMountsCopiesWithTheCatalogueFree) {
  ASSERT_EQ(testing_harness::PrivateMountNamespace::error, "");
  const std::string rel = "images/big.iso";
  TwoDevices two("", {{rel, uint64_t{192} << 20}, {"images/other.iso", 4096}}, 40);
  ASSERT_TRUE(two.ready());
  ServiceProcess& svc = two.svc;
  const uint64_t iso_id = testing_harness::RecordIdOf(svc, two.src, rel);
  const uint64_t other_id = testing_harness::RecordIdOf(svc, two.src, "images/other.iso");
  ASSERT_NE(iso_id, 0u);
  ASSERT_NE(other_id, 0u);

  std::atomic<bool> moved{false};
  testing_harness::JsonAnswer move;
  std::jthread mover([&] {
    auto client = svc.Client();
    client->set_read_timeout(120);
    move = testing_harness::CallJson(*client, "POST",
                                     testing_harness::RecordURL(two.src, iso_id) + "/move",
                                     {{"target_repo_id", two.dst}});
    moved = true;
  });
  ASSERT_TRUE(testing_harness::SpinUntil(
      [&] { return moved || testing_harness::HasTemporary(two.target_root); },
      std::chrono::seconds(30)));
  ASSERT_FALSE(moved) << "no copy was staged: " << move.Text();
  auto client = svc.Client();
  const testing_harness::JsonAnswer renamed = testing_harness::CallJson(
      *client, "POST", testing_harness::RecordURL(two.src, other_id) + "/manual-edit",
      {{"target_type", "others"}, {"name_mode", "manual"}, {"manual_name", "renamed.iso"}});
  const bool during_copy = !moved;
  EXPECT_EQ(renamed.status, 200) << renamed.Text();
  EXPECT_TRUE(during_copy) << "the rename waited for the copy across the bind mounts";
  mover.join();
  ASSERT_EQ(move.status, 200) << move.Text();

  EXPECT_EQ(testing_harness::MD5OfFile(two.target_root + "/" + rel), two.placed[0].md5);
  EXPECT_FALSE(testing_harness::Exists(two.source_root + "/" + rel));
  EXPECT_EQ(testing_harness::RecordIdOf(svc, two.src, rel), 0u);
  EXPECT_NE(testing_harness::RecordIdOf(svc, two.dst, rel), 0u);
  EXPECT_NE(testing_harness::RecordIdOf(svc, two.src, "images/renamed.iso"), 0u);
  EXPECT_TRUE(testing_harness::PollUntil(
      [&] { return !testing_harness::HasTemporary(two.target_root); }, std::chrono::seconds(30)));
}

// One manual edit that files a large image into "Entertainment", a folder of
// the repository's root that is a mount point (a tmpfs), killed at `point`:
// the file is copied there, and whatever the kill left, the restart leaves
// one file named by the record.
KilledRun KilledRelocation(int index, const std::string& point, std::mt19937& rng) {
  KilledRun run;
  run.point = point;
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  const std::string root = svc.HomeRoot() + "/lib";
  const std::string mounted = root + "/Entertainment";
  if (const std::string error = testing_harness::MountTmpfs(mounted, "256m"); !error.empty()) {
    ADD_FAILURE() << error;
    return run;
  }
  testing_harness::UnmountAtEnd unmount(mounted);
  const std::string name = "big" + std::to_string(index) + ".iso";
  const std::string rel = "images/" + name;
  testing_harness::WritePatternFile(root + "/" + rel, kMoveFileSize, 500 + index);
  const std::vector<PlacedFile> placed = {{rel, testing_harness::MD5OfFile(root + "/" + rel)}};
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  const uint64_t lib = testing_harness::CreateInternalRepo(svc, "lib", "lib", "os");
  if (lib == 0 || !testing_harness::WaitForMeasuredRecords(svc, lib, 1)) {
    ADD_FAILURE() << "set-up failed: " << svc.Stderr();
    return run;
  }
  const uint64_t iso_id = testing_harness::RecordIdOf(svc, lib, rel);

  std::jthread editor([&] {
    auto client = svc.Client();
    client->set_read_timeout(120);
    client->Post(
        testing_harness::RecordURL(lib, iso_id) + "/manual-edit",
        nlohmann::json(
            {{"target_type", "entertainment"}, {"name_mode", "manual"}, {"manual_name", name}})
            .dump(),
        "application/json");
  });
  const auto bound = std::chrono::seconds(30);
  if (point == "temporary") {
    testing_harness::SpinUntil([&] { return testing_harness::HasTemporary(mounted); }, bound);
  } else if (point == "placed") {
    testing_harness::SpinUntil([&] { return testing_harness::Exists(mounted + "/" + name); },
                               bound);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
  }
  svc.Kill(SIGKILL);
  svc.Wait();
  editor.join();  // before the restart, which the request must not reach
  run.left_unfinished =
      testing_harness::Exists(mounted + "/" + name) && testing_harness::Exists(root + "/" + rel);
  RestartAndCheckService(svc, placed, {root}, &run);
  return run;
}

TEST(KillTransferBlackboxTest, RelocationOntoAMountPointKilledAtAnyMoment) {
  ASSERT_EQ(testing_harness::PrivateMountNamespace::error, "");
  ExpectNoFaultAfterKills("relocation", 33, KilledRelocation);
}

}  // namespace

namespace {

// A merge journals the records it is about to move a batch at a time. While
// the first record's copy onto the other file system is under way, an add
// records a file of its own in the target under the name of a later record
// of the batch (201); then the service is killed. The restart's recovery
// must leave both: the added record with its file, and the source record
// with its file, whether the two files hold the same bytes or not.
struct MergeBesideAdd {
  bool reached = false;  // the add answered 201 while the first copy ran
  KilledRun run;
};

MergeBesideAdd KilledMergeBesideAnAdd(bool same_bytes, uint32_t seed) {
  MergeBesideAdd out;
  KilledRun& run = out.run;
  run.point = same_bytes ? "add of the same bytes" : "add of other bytes";
  // The big file is first by id (indexed first), so that its copy holds the
  // merge while the name of the second is taken.
  const std::string big = "a/big.iso";
  const std::string named = "b/named.iso";
  TwoDevices two("512m", {{big, uint64_t{160} << 20}, {named, uint64_t{1} << 20}}, seed);
  if (!two.ready()) return out;
  ServiceProcess& svc = two.svc;
  if (testing_harness::RecordIdOf(svc, two.src, big) >
      testing_harness::RecordIdOf(svc, two.src, named)) {
    ADD_FAILURE() << "the big file is not first by id";
    return out;
  }
  const std::string source_named = two.source_root + "/" + named;
  const std::string target_named = two.target_root + "/" + named;
  const std::string task = testing_harness::StartMerge(svc, two.src, two.dst);
  if (task.empty()) return out;
  auto client = svc.Client();
  testing_harness::SpinUntil(
      [&] {
        if (!testing_harness::HasTemporary(two.target_root)) return false;
        const testing_harness::JsonAnswer snap = testing_harness::MergeTask(*client, task);
        return snap.body.is_object() && snap.body.value("current_file", "") == "big.iso";
      },
      std::chrono::seconds(30));
  if (same_bytes) {
    testing_harness::WriteFile(target_named, testing_harness::ReadFile(source_named));
  } else {
    testing_harness::WritePatternFile(target_named, uint64_t{1} << 20, seed + 1000);
  }
  const std::string added_md5 = testing_harness::MD5OfFile(target_named);
  const testing_harness::JsonAnswer added =
      testing_harness::CallJson(*client, "POST", "/repos/" + std::to_string(two.dst) + "/repoisos",
                                {{"path", "dst/" + named}});
  out.reached = added.status == 201 && testing_harness::MergeTaskRunning(*client, task);
  two.Kill(&run);
  if (!out.reached) return out;
  // The checker's "exactly once" holds for the big file; both files under
  // the name are looked at below (with the same bytes they are two copies).
  std::vector<PlacedFile> unique = {two.placed[0]};
  if (!same_bytes) {
    unique.push_back(two.placed[1]);
    unique.push_back({named, added_md5});
  }
  two.placed = unique;
  two.RestartAndCheck(&run);
  const auto recorded = [&](const std::string& root) {
    for (const auto& r : testing_harness::ReadRecords(root + "/repo.db")) {
      if (r.path == named) return true;
    }
    return false;
  };
  if (!testing_harness::Exists(target_named) ||
      testing_harness::MD5OfFile(target_named) != added_md5 || !recorded(two.target_root)) {
    run.faults.push_back("the added file or its record is gone: " + target_named);
  }
  if (!testing_harness::Exists(source_named) || !recorded(two.source_root)) {
    run.faults.push_back("the source's file or its record is gone: " + source_named);
  }
  return out;
}

TEST(KillTransferBlackboxTest, MergeKilledBesideAnAddUnderAJournalledName) {
  ASSERT_EQ(testing_harness::PrivateMountNamespace::error, "");
  for (const bool same_bytes : {false, true}) {
    std::vector<KilledRun> runs;
    // Bounded rounds: a round counts when the add came while the first copy
    // ran; three are wanted of at most eight.
    for (uint32_t round = 0; round < 8 && runs.size() < 3; ++round) {
      MergeBesideAdd one = KilledMergeBesideAnAdd(same_bytes, 500 + round * 7);
      if (one.reached) runs.push_back(std::move(one.run));
    }
    Report(same_bytes ? "merge beside an add of the same bytes" : "merge beside an add", runs);
    EXPECT_FALSE(runs.empty()) << "no add came while the merge ran";
    for (const KilledRun& run : runs) {
      EXPECT_TRUE(run.faults.empty()) << run.point << ": " << run.faults.front();
    }
  }
}

}  // namespace
