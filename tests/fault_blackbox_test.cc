// The service killed in the middle of moving files between file systems,
// then started again: no file may be lost, truncated or left without a
// record (after an incremental re-index, as a user would run one), and no
// temporary file may become a record. And a copy that fills its file system
// must fail cleanly and leave nothing behind.
//
// The second file system is a tmpfs mounted by the test inside the home root,
// in a mount namespace of the test's own; mounting needs root, so the tests
// run as root (as in CI) and are skipped for any other user.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "harness/kill_checks.h"
#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;

// The test process enters a mount namespace of its own before any test (and
// so before any thread exists); the services it starts inherit it. Mounts made
// there stay away from the host, even when a test dies before undoing them.
class PrivateMountNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error = std::string("no private mount namespace: ") + std::strerror(errno);
    }
  }
  static inline std::string error;
};
::testing::Environment* const kPrivateMountNamespace =
    ::testing::AddGlobalTestEnvironment(new PrivateMountNamespace);

// A tmpfs of `size` on `dir` for the life of the object.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const std::string& size) : dir_(dir) {
    testing_harness::MakeDirs(dir);
    const std::string options = "size=" + size + ",mode=0755";
    if (!PrivateMountNamespace::error.empty()) {
      error_ = PrivateMountNamespace::error;
    } else if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

void RunIncremental(ServiceProcess& svc, uint64_t repo_id) {
  auto res = svc.Client()->Post("/repos/" + std::to_string(repo_id) + "/normalize/incremental", "",
                                "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
}

struct Prepared {
  std::string rel;  // relative to the repository root
  uint64_t size;
  std::string md5;
};

// After the restart: every prepared file is whole in one of the roots at its
// relative path, every ".iso" file in a root has a record in that root's
// database, no record names a temporary file, and a record whose file is
// gone is flagged missing.
void CheckRepositories(const std::vector<Prepared>& files, const std::vector<std::string>& roots) {
  for (const auto& f : files) {
    int found = 0;
    for (const auto& root : roots) {
      const std::string path = root + "/" + f.rel;
      if (!testing_harness::Exists(path)) continue;
      ++found;
      EXPECT_EQ(testing_harness::MD5OfFile(path), f.md5) << path << " is not the prepared file";
    }
    EXPECT_GE(found, 1) << f.rel << " was lost";
  }
  for (const auto& root : roots) {
    const std::string db = root + "/repo.db";
    if (!testing_harness::Exists(db)) continue;  // a merged source removed by its clean-up
    std::set<std::string> recorded;
    for (const auto& r : testing_harness::ReadRecords(db)) {
      recorded.insert(r.path);
      EXPECT_EQ(r.path.find(".partial"), std::string::npos)
          << "temporary file recorded: " << r.path;
      if (!testing_harness::Exists(root + "/" + r.path)) {
        EXPECT_TRUE(r.is_missing) << "record of a missing file not flagged: " << root << " "
                                  << r.path;
      }
    }
    for (const auto& [path, size] : testing_harness::ListISOFiles(root)) {
      EXPECT_TRUE(recorded.count(path)) << "file without record: " << root << "/" << path;
    }
  }
}

// Every test mounts a tmpfs, which only root may do.
class FaultBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  }
};

TEST_F(FaultBlackboxTest, KilledDuringCrossDeviceMove) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  TmpfsMount fast(svc.HomeRoot() + "/fast", "384m");
  ASSERT_TRUE(fast.mounted()) << "cannot mount a tmpfs here: " << fast.error();

  const std::string src_root = svc.HomeRoot() + "/src";
  const std::string rel = "images/big.iso";
  testing_harness::WritePatternFile(src_root + "/" + rel, 192u << 20, 7);
  const std::vector<Prepared> files = {
      {rel, 192u << 20, testing_harness::MD5OfFile(src_root + "/" + rel)}};

  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  const uint64_t src = testing_harness::CreateInternalRepo(svc, "src", "src");
  const uint64_t dst = testing_harness::CreateInternalRepo(svc, "fast", "fast");
  ASSERT_TRUE(src && dst);
  ASSERT_TRUE(testing_harness::WaitForMeasuredRecords(svc, src, 1))
      << testing_harness::ListRecords(svc, src).dump();
  const uint64_t iso_id = testing_harness::ListRecords(svc, src)[0]["id"];

  std::thread mover([&] {
    auto client = svc.Client();
    client->set_read_timeout(120);
    // The answer is lost when the service is killed; only the files count.
    client->Post("/repos/" + std::to_string(src) + "/repoisos/" + std::to_string(iso_id) + "/move",
                 nlohmann::json({{"target_repo_id", dst}}).dump(), "application/json");
  });
  const bool mid_copy = testing_harness::PollUntil(
      [&] { return testing_harness::HasTemporary(svc.HomeRoot() + "/fast"); },
      std::chrono::seconds(60));
  svc.Kill(SIGKILL);
  svc.Wait();
  mover.join();
  if (!mid_copy) std::cerr << "note: the move ended before the kill\n";

  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  RunIncremental(svc, src);
  RunIncremental(svc, dst);
  CheckRepositories(files, {src_root, svc.HomeRoot() + "/fast"});
  // The interrupted copy's temporary is swept away after the restart.
  EXPECT_TRUE(testing_harness::PollUntil(
      [&] { return !testing_harness::HasTemporary(svc.HomeRoot() + "/fast"); },
      std::chrono::seconds(30)))
      << "the interrupted copy's temporary file stays on disk";
  if (mid_copy) {
    EXPECT_NE(svc.Stderr().find("SweepCopyTemporaries: removed stale temporary path="),
              std::string::npos);
  }
}

TEST_F(FaultBlackboxTest, KilledDuringMergeTransfer) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  TmpfsMount fast(svc.HomeRoot() + "/merged", "256m");
  ASSERT_TRUE(fast.mounted()) << "cannot mount a tmpfs here: " << fast.error();

  const std::string src_root = svc.HomeRoot() + "/msrc";
  std::vector<Prepared> files;
  for (int i = 0; i < 24; ++i) {
    const std::string rel = "d" + std::to_string(i % 3) + "/img" + std::to_string(i) + ".iso";
    testing_harness::WritePatternFile(src_root + "/" + rel, (6u << 20) + i, 100 + i);
    files.push_back({rel, (6u << 20) + i, testing_harness::MD5OfFile(src_root + "/" + rel)});
  }

  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  const uint64_t src = testing_harness::CreateInternalRepo(svc, "msrc", "msrc");
  const uint64_t dst = testing_harness::CreateInternalRepo(svc, "merged", "merged");
  ASSERT_TRUE(src && dst);
  ASSERT_TRUE(testing_harness::WaitForMeasuredRecords(svc, src, files.size()))
      << testing_harness::ListRecords(svc, src).dump();

  const std::string task = testing_harness::StartMerge(svc, src, dst);
  ASSERT_FALSE(task.empty());
  auto client = svc.Client();

  // Kill as soon as a poll shows progress (or after a bounded number of polls).
  bool progressed = false;
  nlohmann::json snap;
  for (int poll = 0; poll < 5000 && !progressed; ++poll) {
    auto res = client->Get("/repos/merge-transfer/tasks/" + task);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    snap = nlohmann::json::parse(res->body);
    if (snap.value("processed", 0) > 0 || snap.value("status", "") != "running") progressed = true;
  }
  svc.Kill(SIGKILL);
  svc.Wait();
  std::cerr << "note: killed at status=" << snap.value("status", "")
            << " processed=" << snap.value("processed", 0) << " of " << snap.value("total", 0)
            << "\n";

  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  // The source's registry row is gone when the merge finished its clean-up.
  auto repos = nlohmann::json::parse(svc.Client()->Get("/repos")->body);
  for (const auto& r : repos) {
    const uint64_t id = r["id"];
    if (id == src || id == dst) RunIncremental(svc, id);
  }
  CheckRepositories(files, {src_root, svc.HomeRoot() + "/merged"});
}

TEST_F(FaultBlackboxTest, CopyIntoFullFileSystemFailsCleanly) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  TmpfsMount tiny(svc.HomeRoot() + "/tiny", "1m");
  ASSERT_TRUE(tiny.mounted()) << "cannot mount a tmpfs here: " << tiny.error();
  testing_harness::WritePatternFile(svc.HomeRoot() + "/big4.iso", 4u << 20, 3);

  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  const uint64_t repo = testing_harness::CreateInternalRepo(svc, "tiny", "tiny");
  ASSERT_TRUE(repo);

  auto res = svc.Client()->Post("/repos/" + std::to_string(repo) + "/repoisos",
                                R"({"path":"big4.iso"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_GE(res->status, 400) << res->body;
  nlohmann::json err = nlohmann::json::parse(res->body, nullptr, false);
  ASSERT_TRUE(err.is_object()) << res->body;
  EXPECT_NE(err.value("error", "").find("copy source file failed"), std::string::npos) << res->body;

  // Nothing of the copy is left, and no record was made.
  for (const auto& [path, size] : testing_harness::ListISOFiles(svc.HomeRoot() + "/tiny", true)) {
    EXPECT_EQ(path.rfind("repo.db", 0), 0u) << "left behind: " << path << " (" << size << " bytes)";
  }
  nlohmann::json listed = testing_harness::ListRecords(svc, repo);
  ASSERT_TRUE(listed.is_array());
  EXPECT_TRUE(listed.empty()) << listed.dump();
  EXPECT_EQ(testing_harness::MD5OfFile(svc.HomeRoot() + "/big4.iso").size(), 32u);
  auto repos = svc.Client()->Get("/repos");
  ASSERT_TRUE(repos);
  EXPECT_EQ(repos->status, 200);
}

}  // namespace
