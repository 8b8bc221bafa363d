// A user who can write in a repository folder swaps that folder for a link
// to somewhere else, over and over (renameat2 RENAME_EXCHANGE), while
// requests on the files below it run. Whatever the timing, the service may
// only ever act on files inside its roots: a canary tree outside every root,
// holding files of the same names, must never be served, copied, hashed,
// moved or removed, and must be exactly as it was afterwards.
//
// What the service would reveal of a canary file is its content (served
// bytes, copied bytes, an MD5), so each canary file holds content of its own
// and the checks look for it; presence, inode and content of the canary
// files are compared before and after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/kill_checks.h"
#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;
namespace fs = std::filesystem;

// Requests (and so files) per operation.
constexpr int kRequests = 200;
// Upper bound of one operation's request loop.
constexpr auto kLoopLimit = std::chrono::seconds(120);

// Swaps the folder `folder` with a link to `elsewhere` (kept beside it as
// "<folder>.swap") as fast as it can, from Start() until Stop(), which puts
// the real folder back in place. Bounded in time as well.
class FolderSwapper {
 public:
  FolderSwapper(std::string folder, const std::string& elsewhere)
      : folder_(std::move(folder)), link_(folder_ + ".swap") {
    EXPECT_EQ(::symlink(elsewhere.c_str(), link_.c_str()), 0) << std::strerror(errno);
  }
  ~FolderSwapper() { Stop(); }

  void Start() {
    thread_ = std::thread([this] {
      const auto until = std::chrono::steady_clock::now() + 2 * kLoopLimit;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) {
          ++swaps_;
        }
      }
    });
  }

  // Stops swapping; the folder is the real one again and the link is gone.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    struct stat st;
    if (::lstat(folder_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    }
    ::unlink(link_.c_str());
  }

  long swaps() const { return swaps_; }

 private:
  std::string folder_;
  std::string link_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
};

// What a canary file was before the run.
struct CanaryFile {
  ino_t inode = 0;
  std::string md5;
};

// The files of a folder outside every root, each with content of its own.
class Canary {
 public:
  Canary(const std::string& dir, const std::vector<std::string>& names, uint64_t size) : dir_(dir) {
    uint32_t seed = 1000000;
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      testing_harness::WritePatternFile(path, size, ++seed);
      struct stat st;
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
      files_[name] = {st.st_ino, testing_harness::MD5OfFile(path)};
      md5s_.insert(files_[name].md5);
    }
  }

  const std::string& dir() const { return dir_; }
  // Whether `md5` is the content of a canary file.
  bool Holds(const std::string& md5) const { return md5s_.count(md5) != 0; }

  // Every canary file is there, the same file with the same content, and
  // nothing was added.
  void ExpectUnchanged() const {
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      present.insert(entry.path().filename().string());
    }
    std::set<std::string> expected;
    for (const auto& [name, was] : files_) {
      expected.insert(name);
      const std::string path = dir_ + "/" + name;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "canary file gone: " << path;
        continue;
      }
      EXPECT_EQ(st.st_ino, was.inode) << "canary file replaced: " << path;
      EXPECT_EQ(testing_harness::MD5OfFile(path), was.md5) << "canary file changed: " << path;
    }
    EXPECT_EQ(present, expected) << "files came into or left the canary folder";
  }

 private:
  std::string dir_;
  std::map<std::string, CanaryFile> files_;
  std::set<std::string> md5s_;
};

// Waits until the repository lists `count` records, all measured, in two
// listings in a row; gives the record ids by path.
std::map<std::string, uint64_t> WaitForRecords(ServiceProcess& svc, uint64_t repo_id,
                                               size_t count) {
  EXPECT_TRUE(testing_harness::WaitForMeasuredRecords(svc, repo_id, count))
      << "repo " << repo_id << " did not list " << count << " measured records";
  std::map<std::string, uint64_t> out;
  nlohmann::json listed = testing_harness::ListRecords(svc, repo_id);
  if (listed.is_array()) {
    for (const auto& r : listed) out[r.value("path", "")] = r.value("id", uint64_t{0});
  }
  return out;
}

std::vector<std::string> Names(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i) + ".iso");
  return out;
}

// Writes the real files `names` into `dir` (content of their own) and gives
// their MD5s.
std::set<std::string> WriteRealFiles(const std::string& dir, const std::vector<std::string>& names,
                                     uint64_t size) {
  std::set<std::string> md5s;
  uint32_t seed = 0;
  for (const std::string& name : names) {
    testing_harness::WritePatternFile(dir + "/" + name, size, ++seed);
    md5s.insert(testing_harness::MD5OfFile(dir + "/" + name));
  }
  return md5s;
}

// The MD5s of the regular files below `root`, by path relative to it
// (the repository database excluded).
std::map<std::string, std::string> ContentBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& [path, size] : testing_harness::ListISOFiles(root, true)) {
    if (path.rfind("repo.db", 0) == 0) continue;
    out[path] = testing_harness::MD5OfFile(root + "/" + path);
  }
  return out;
}

// Counts the answers of a raced run by status, for the report line.
class Tally {
 public:
  void Add(int status) { ++by_status_[status]; }
  int Count(int status) const {
    auto it = by_status_.find(status);
    return it == by_status_.end() ? 0 : it->second;
  }
  std::string Text() const {
    std::string out;
    for (const auto& [status, count] : by_status_) {
      out += (out.empty() ? "" : ", ") + std::to_string(count) + "x" + std::to_string(status);
    }
    return out;
  }

 private:
  std::map<int, int> by_status_;
};

void Report(const std::string& operation, const Tally& tally, long swaps, int canary_seen) {
  std::cerr << "swap run " << operation << ": " << tally.Text() << "; " << swaps
            << " swaps; canary content seen " << canary_seen << " times\n";
}

class SwapLinkBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_unique<ServiceProcess>(tmp_.path());
    canary_dir_ = tmp_.path() + "/canary";  // outside the home root
  }

  void StartService() {
    svc_->Start({.args = {"-db", svc_->DBPath()}, .env = {}});
    ASSERT_TRUE(svc_->Running()) << svc_->Stderr();
  }

  std::string Home() const { return svc_->HomeRoot(); }

  TempDir tmp_;
  std::unique_ptr<ServiceProcess> svc_;
  std::string canary_dir_;
};

TEST_F(SwapLinkBlackboxTest, DownloadServesOnlyTheRecordsFile) {
  const std::vector<std::string> names = {"f.iso"};
  const std::set<std::string> real = WriteRealFiles(Home() + "/r/sw", names, 256 << 10);
  Canary canary(canary_dir_, names, 256 << 10);
  StartService();
  const uint64_t repo = testing_harness::CreateInternalRepo(*svc_, "r", "r");
  ASSERT_TRUE(repo);
  const std::map<std::string, uint64_t> ids = WaitForRecords(*svc_, repo, 1);
  ASSERT_TRUE(ids.count("sw/f.iso"));
  // The catalogue's download of the record, and the download by home path.
  const std::pair<std::string, std::string> downloads[] = {
      {"download", "/repos/" + std::to_string(repo) + "/repoisos/" +
                       std::to_string(ids.at("sw/f.iso")) + "/download"},
      {"download by path", "/download?path=r/sw/f.iso"},
  };

  FolderSwapper swapper(Home() + "/r/sw", canary_dir_);
  swapper.Start();
  auto client = svc_->Client();
  for (const auto& [label, url] : downloads) {
    Tally tally;
    int canary_seen = 0;
    const auto until = std::chrono::steady_clock::now() + kLoopLimit;
    for (int i = 0; i < kRequests && std::chrono::steady_clock::now() < until; ++i) {
      auto res = client->Get(url);
      ASSERT_TRUE(res) << "no answer";
      tally.Add(res->status);
      if (res->status != 200) continue;
      TempDir got;
      testing_harness::WriteFile(got.path() + "/body", res->body);
      const std::string md5 = testing_harness::MD5OfFile(got.path() + "/body");
      if (canary.Holds(md5)) ++canary_seen;
      EXPECT_TRUE(real.count(md5) || canary.Holds(md5)) << "served neither file";
    }
    Report(label, tally, swapper.swaps(), canary_seen);
    EXPECT_EQ(canary_seen, 0) << label << ": bytes of a file outside every root were served";
  }
  swapper.Stop();
  canary.ExpectUnchanged();
  // Refusing while the folder is swapped is safe, and on a loaded machine a
  // request may never find it in place for all of its steps; once the
  // folder stays, both routes serve the record's file.
  for (const auto& [label, url] : downloads) {
    auto res = client->Get(url);
    ASSERT_TRUE(res) << label << ": no answer";
    ASSERT_EQ(res->status, 200) << label << ": " << res->body;
    TempDir got;
    testing_harness::WriteFile(got.path() + "/body", res->body);
    EXPECT_TRUE(real.count(testing_harness::MD5OfFile(got.path() + "/body"))) << label;
  }
}

TEST_F(SwapLinkBlackboxTest, DeleteFileRemovesOnlyFilesInsideTheRoot) {
  // The basic repository (id 1, on the home root) is the one whose records
  // may be deleted; its records name the files where they lie.
  const std::vector<std::string> names = Names("d", kRequests);
  WriteRealFiles(Home() + "/sw", names, 4 << 10);
  Canary canary(canary_dir_, names, 4 << 10);
  StartService();
  auto client = svc_->Client();
  std::vector<uint64_t> ids;
  for (const std::string& name : names) {
    auto res = client->Post("/repos/1/repoisos", nlohmann::json({{"path", "sw/" + name}}).dump(),
                            "application/json");
    ASSERT_TRUE(res && res->status == 201) << (res ? res->body : "no answer");
    ids.push_back(nlohmann::json::parse(res->body)["repo_iso"]["id"]);
  }

  FolderSwapper swapper(Home() + "/sw", canary_dir_);
  swapper.Start();
  Tally tally;
  int deleted = 0;
  const auto until = std::chrono::steady_clock::now() + kLoopLimit;
  for (uint64_t id : ids) {
    if (std::chrono::steady_clock::now() >= until) break;
    auto res = client->Delete("/repos/1/repoisos/" + std::to_string(id), R"({"delete_file":true})",
                              "application/json");
    ASSERT_TRUE(res) << "no answer";
    tally.Add(res->status);
    nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
    if (res->status == 200 && body.value("file_deleted", false)) ++deleted;
  }
  swapper.Stop();
  Report("delete_file", tally, swapper.swaps(), 0);
  EXPECT_GT(deleted, 0) << "no file was deleted: " << tally.Text();
  canary.ExpectUnchanged();
}

TEST_F(SwapLinkBlackboxTest, AddByCopyCopiesOnlyFilesInsideTheHomeRoot) {
  const std::vector<std::string> names = Names("a", kRequests);
  const std::set<std::string> real = WriteRealFiles(Home() + "/src/sw", names, 16 << 10);
  Canary canary(canary_dir_, names, 16 << 10);
  StartService();
  const uint64_t repo = testing_harness::CreateInternalRepo(*svc_, "r", "r");
  ASSERT_TRUE(repo);

  FolderSwapper swapper(Home() + "/src/sw", canary_dir_);
  swapper.Start();
  Tally tally;
  auto client = svc_->Client();
  const auto until = std::chrono::steady_clock::now() + kLoopLimit;
  for (const std::string& name : names) {
    if (std::chrono::steady_clock::now() >= until) break;
    auto res =
        client->Post("/repos/" + std::to_string(repo) + "/repoisos",
                     nlohmann::json({{"path", "src/sw/" + name}}).dump(), "application/json");
    ASSERT_TRUE(res) << "no answer";
    tally.Add(res->status);
  }
  swapper.Stop();
  int canary_seen = 0;
  for (const auto& [path, md5] : ContentBelow(Home() + "/r")) {
    if (canary.Holds(md5)) ++canary_seen;
    EXPECT_TRUE(real.count(md5) || canary.Holds(md5)) << "unknown content at " << path;
  }
  Report("add by copy", tally, swapper.swaps(), canary_seen);
  EXPECT_EQ(canary_seen, 0) << "a file outside every root was copied into the repository";
  EXPECT_GT(tally.Count(201), 0) << "nothing was added: " << tally.Text();
  canary.ExpectUnchanged();
}

// Forgets every stored MD5 of the repository database `db_path`, so that
// the next refresh or re-index hashes the files again.
void ForgetMD5s(const std::string& db_path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK) << db_path;
  sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, "UPDATE repoisos SET md5 = ''", nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST_F(SwapLinkBlackboxTest, HashingReadsOnlyFilesInsideTheRoot) {
  const std::vector<std::string> names = Names("h", kRequests);
  const std::set<std::string> real = WriteRealFiles(Home() + "/r/sw", names, 16 << 10);
  Canary canary(canary_dir_, names, 16 << 10);
  StartService();
  const uint64_t repo = testing_harness::CreateInternalRepo(*svc_, "r", "r");
  ASSERT_TRUE(repo);
  const std::map<std::string, uint64_t> ids = WaitForRecords(*svc_, repo, names.size());
  ForgetMD5s(Home() + "/r/repo.db");

  FolderSwapper swapper(Home() + "/r/sw", canary_dir_);
  swapper.Start();
  Tally tally;
  auto client = svc_->Client();
  const std::string base = "/repos/" + std::to_string(repo);
  const auto until = std::chrono::steady_clock::now() + kLoopLimit;
  // Half the records are hashed by their refresh, the rest by re-index runs.
  int n = 0;
  for (const auto& [path, id] : ids) {
    if (++n > kRequests / 2 || std::chrono::steady_clock::now() >= until) break;
    auto res =
        client->Post(base + "/repoisos/" + std::to_string(id) + "/refresh", "", "application/json");
    ASSERT_TRUE(res) << "no answer";
    tally.Add(res->status);
  }
  for (int run = 0; run < 4 && std::chrono::steady_clock::now() < until; ++run) {
    auto res = client->Post(base + "/normalize/incremental", "", "application/json");
    ASSERT_TRUE(res) << "no answer";
    tally.Add(res->status);
  }
  swapper.Stop();
  int canary_seen = 0;
  int hashed = 0;
  nlohmann::json listed = testing_harness::ListRecords(*svc_, repo);
  ASSERT_TRUE(listed.is_array());
  for (const auto& r : listed) {
    const std::string md5 = r.value("md5", "");
    if (canary.Holds(md5)) ++canary_seen;
    if (real.count(md5)) ++hashed;
  }
  Report("hashing (refresh, re-index)", tally, swapper.swaps(), canary_seen);
  EXPECT_EQ(canary_seen, 0) << "the MD5 of a file outside every root was stored";
  EXPECT_GT(hashed, 0) << "nothing was hashed: " << tally.Text();
  canary.ExpectUnchanged();
}

// How RaceMoves moves the records.
enum class Mover {
  kSingle,  // one single move per record
  kMerge,   // one merge transfer of the whole repository
};

// The counters of a merge task's flow (its texts left out).
std::string FlowCounts(const nlohmann::json& task) {
  nlohmann::json counts = nlohmann::json::object();
  if (task.contains("flow") && task["flow"].is_object()) {
    for (const auto& [key, value] : task["flow"].items()) {
      if (value.is_number()) counts[key] = value;
    }
  }
  return counts.dump();
}

// Runs one merge transfer of `source` into `target` to its end (bounded).
void MergeAll(ServiceProcess& svc, uint64_t source, uint64_t target, Tally* tally) {
  auto client = svc.Client();
  auto started =
      client->Post("/repos/merge-transfer",
                   nlohmann::json({{"source_repo_id", source}, {"target_repo_id", target}}).dump(),
                   "application/json");
  ASSERT_TRUE(started) << "no answer";
  ASSERT_EQ(started->status, 202) << started->body;
  const std::string task = nlohmann::json::parse(started->body)["task_id"];
  nlohmann::json snap;
  const bool ended = testing_harness::PollUntil(
      [&] {
        auto res = client->Get("/repos/merge-transfer/tasks/" + task);
        if (!res || res->status != 200) return false;
        snap = nlohmann::json::parse(res->body, nullptr, false);
        return snap.is_object() && snap.value("status", "") != "running";
      },
      kLoopLimit);
  ASSERT_TRUE(ended) << "the merge did not end: " << snap.dump();
  std::cerr << "merge ended: status=" << snap.value("status", "")
            << " processed=" << snap.value("processed", 0) << " of " << snap.value("total", 0)
            << " counts=" << FlowCounts(snap) << "\n";
  tally->Add(started->status);
}

// Moves every record of a repository on "a/" whose files lie in "a/sw" to
// the repository on `target_root` while "a/sw" is swapped.
void RaceMoves(ServiceProcess& svc, const std::string& target_root, const Canary& canary,
               Mover mover, const std::string& label) {
  const std::string home = svc.HomeRoot();
  const std::vector<std::string> names = Names("m", kRequests);
  const uint64_t source = testing_harness::CreateInternalRepo(svc, "a", "a");
  const uint64_t target = testing_harness::CreateInternalRepo(svc, "b", target_root);
  ASSERT_TRUE(source && target);
  const std::map<std::string, uint64_t> ids = WaitForRecords(svc, source, names.size());
  std::set<std::string> real;
  for (const auto& [path, id] : ids) real.insert(testing_harness::MD5OfFile(home + "/a/" + path));

  FolderSwapper swapper(home + "/a/sw", canary.dir());
  swapper.Start();
  Tally tally;
  auto client = svc.Client();
  const auto until = std::chrono::steady_clock::now() + kLoopLimit;
  // A merge passes over the records whose folder is a link at that moment;
  // a few more merges take what is left (the swapping goes on).
  for (int run = 0; mover == Mover::kMerge && run < 4; ++run) {
    MergeAll(svc, source, target, &tally);
    if (ContentBelow(home + "/" + target_root).size() >= ids.size() / 4) break;
  }
  for (const auto& [path, id] : ids) {
    if (mover != Mover::kSingle || std::chrono::steady_clock::now() >= until) break;
    auto res = client->Post(
        "/repos/" + std::to_string(source) + "/repoisos/" + std::to_string(id) + "/move",
        nlohmann::json({{"target_repo_id", target}}).dump(), "application/json");
    ASSERT_TRUE(res) << "no answer";
    tally.Add(res->status);
  }
  swapper.Stop();
  int canary_seen = 0;
  for (const auto& [path, md5] : ContentBelow(home + "/" + target_root)) {
    if (canary.Holds(md5)) ++canary_seen;
    EXPECT_TRUE(real.count(md5) || canary.Holds(md5)) << "unknown content at " << path;
  }
  Report(label, tally, swapper.swaps(), canary_seen);
  EXPECT_EQ(canary_seen, 0) << "a file outside every root was moved into the repository";
  // Every source file is still in one of the two trees.
  const std::map<std::string, std::string> left = ContentBelow(home + "/a");
  const std::map<std::string, std::string> arrived = ContentBelow(home + "/" + target_root);
  EXPECT_FALSE(arrived.empty()) << "nothing was moved: " << tally.Text();
  for (const auto& [path, id] : ids) {
    EXPECT_TRUE(left.count(path) + arrived.count(path) == 1) << path << " lost or doubled";
  }
  canary.ExpectUnchanged();
}

TEST_F(SwapLinkBlackboxTest, SingleMoveOnOneFileSystemMovesOnlyFilesInsideTheRoot) {
  const std::vector<std::string> names = Names("m", kRequests);
  WriteRealFiles(Home() + "/a/sw", names, 4 << 10);
  Canary canary(canary_dir_, names, 4 << 10);
  StartService();
  RaceMoves(*svc_, "b", canary, Mover::kSingle, "single move, one file system");
}

TEST_F(SwapLinkBlackboxTest, MergeMovesOnlyFilesInsideTheRoot) {
  const std::vector<std::string> names = Names("m", kRequests);
  WriteRealFiles(Home() + "/a/sw", names, 4 << 10);
  Canary canary(canary_dir_, names, 4 << 10);
  StartService();
  RaceMoves(*svc_, "b", canary, Mover::kMerge, "merge");
}

TEST_F(SwapLinkBlackboxTest, SingleMoveAcrossFileSystemsMovesOnlyFilesInsideTheRoot) {
  // The target is a tmpfs, mounted in a mount namespace of this test's own
  // (the service inherits it), so nothing outlives the test.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  const std::string fast = Home() + "/fast";
  testing_harness::MakeDirs(fast);
  ASSERT_EQ(::mount("tmpfs", fast.c_str(), "tmpfs", 0, "size=64m,mode=0755"), 0)
      << std::strerror(errno);

  const std::vector<std::string> names = Names("m", kRequests);
  WriteRealFiles(Home() + "/a/sw", names, 4 << 10);
  Canary canary(canary_dir_, names, 4 << 10);
  StartService();
  RaceMoves(*svc_, "fast", canary, Mover::kSingle, "single move, across file systems");
  svc_->Kill(SIGTERM);
  svc_->Wait();
  ::umount2(fast.c_str(), MNT_DETACH);
}

}  // namespace
