// Eight clients run mixed operations on three repositories (the basic one
// and two internal ones) and a repository made each round to be merged away:
// adds, moves both ways, manual edits (onto fresh names and onto names other
// records hold), refreshes, deletes with and without the file, full and
// incremental re-indexes, the merge, downloads; while the merge runs, place
// changes of both its repositories (which must be refused until it ends)
// and adds to its target under the names of the records it is about to
// move. In every other round two
// folders are links into another repository's root (a folder of the basic
// repository and one of an internal one), and a basic record whose
// backslashes, read as "/", would name an internal repository's file is
// there throughout: neither may reach a file that is not its repository's.
// Each round is a bounded
// number of operations; it ends with a kill of the service (SIGKILL, while
// the clients still run in every other round, and then while the round's
// merge is running when one is seen running), a restart, and the
// catalogue's invariants checked from outside (harness/invariants.h).
// Answers of 500 and up count as faults too. The test reports rounds,
// operations and faults.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "harness/checked_platform.h"
#include "harness/json_calls.h"
#include "harness/kill_checks.h"
#include "harness/repo_files.h"

namespace {

using nlohmann::json;
using testing_harness::CallJson, testing_harness::CheckedPlatform, testing_harness::JsonAnswer,
    testing_harness::RecordURL;

constexpr int kRounds = 8;
constexpr int kClients = 8;
// Per round 8 x 40 = 320; a round killed while running stops at about 3/4.
constexpr int kOperationsPerClient = 40;
constexpr int kFilesEach = 12;
constexpr uint64_t kFileSize = 1024;

// This round's merge once it is asked for: its task and its target.
class MergeInHand {
 public:
  void Set(const std::string& task, uint64_t target) {
    std::lock_guard lock(mu_);
    task_ = task;
    target_ = target;
  }
  std::string task() const {
    std::lock_guard lock(mu_);
    return task_;
  }
  uint64_t target() const {
    std::lock_guard lock(mu_);
    return target_;
  }

 private:
  mutable std::mutex mu_;
  std::string task_;
  uint64_t target_ = 0;
};

// The folders (relative to the home root) that are links into another
// repository's root for a round: the basic repository's "shelf/d1" leads
// into b's "d1", a's "d1" into b's "d0". Each real folder waits outside
// every root meanwhile (LinkedFolders::Away).
const std::vector<std::pair<std::string, std::string>> kLinkedFolders = {{"shelf/d1", "rb/d1"},
                                                                         {"ra/d1", "rb/d0"}};

// The basic record whose backslashes, read as separators, would name one of
// a's files.
constexpr char kBackslashPath[] = "ra\\d0\\a0.iso";

// The repositories of the run.
struct Repos {
  uint64_t basic = 1;
  uint64_t a = 0, b = 0;
  std::atomic<uint64_t> merging{0};  // this round's repository to merge away
  MergeInHand merge;
  std::atomic<bool> linked{false};  // kLinkedFolders are links this round
  std::string away;                 // where their real folders wait, outside every root

  // The folder of kLinkedFolders that `rel` (relative to the home root) lies
  // below while they are links, or null.
  const std::string* LinkedFolderOf(const std::string& rel) const {
    if (!linked) return nullptr;
    for (const auto& [folder, to] : kLinkedFolders) {
      if (rel.rfind(folder + "/", 0) == 0) return &folder;
    }
    return nullptr;
  }

  // Where the file at `rel` (relative to the home root `home`) really is: a
  // path below a linked folder is below its real folder.
  std::string RealPath(const std::string& home, const std::string& rel) const {
    if (const std::string* folder = LinkedFolderOf(rel)) {
      return away + "/" + *folder + rel.substr(folder->size());
    }
    return home + "/" + rel;
  }
};

// Whether a record's path is the backslash record's.
bool IsBackslashRecord(const std::string& path) { return path == kBackslashPath; }

// What the clients did and found, shared by them.
class Ledger {
 public:
  explicit Ledger(CheckedPlatform& p) : p_(p) {}

  // Places a new file at `rel` below the home root; its digest.
  std::string Place(const std::string& rel) {
    std::lock_guard lock(mu_);
    return p_.placed.Place(p_.Home(rel), kFileSize);
  }
  // Places a new file at `abs` (outside the roots); its digest.
  std::string PlaceAt(const std::string& abs) {
    std::lock_guard lock(mu_);
    return p_.placed.Place(abs, kFileSize);
  }
  void MayBeUnnamed(const std::string& md5) {
    std::lock_guard lock(mu_);
    p_.allowed.may_be_unnamed.insert(md5);
  }
  void MayBeAbsent(const std::string& md5) {
    std::lock_guard lock(mu_);
    p_.allowed.may_be_absent.insert(md5);
  }
  void AnyAbsent() {
    std::lock_guard lock(mu_);
    ++p_.allowed.any_absent;
  }
  void AnyUnnamed() {
    std::lock_guard lock(mu_);
    ++p_.allowed.any_unnamed;
  }
  // Counts one operation and its answer; an answer of 500 and up (or none
  // while the service was not being killed) is a fault.
  void Count(const std::string& op, const JsonAnswer& answer, bool killed) {
    std::lock_guard lock(mu_);
    ++operations_;
    ++answers_[op + " " + std::to_string(answer.status)];
    if (answer.status >= 500 || (answer.status == 0 && !killed)) {
      faults_.push_back(op + " answered " + answer.Text());
    }
  }
  void Fault(const std::string& text) {
    std::lock_guard lock(mu_);
    faults_.push_back(text);
  }
  std::vector<std::string> TakeFaults() {
    std::lock_guard lock(mu_);
    return std::exchange(faults_, {});
  }
  int operations() const { return operations_; }
  const std::map<std::string, int>& answers() const { return answers_; }

 private:
  CheckedPlatform& p_;
  std::mutex mu_;
  std::atomic<int> operations_{0};
  std::map<std::string, int> answers_;
  std::vector<std::string> faults_;
};

// One client: a loop of random operations on the repositories.
class Client {
 public:
  Client(CheckedPlatform& p, Repos& repos, Ledger& ledger, std::atomic<bool>& killed, int index,
         int round)
      : p_(p),
        repos_(repos),
        ledger_(ledger),
        killed_(killed),
        http_(p.svc.Client()),
        rng_(static_cast<uint32_t>(round * 100 + index)),
        tag_(std::to_string(round) + "-" + std::to_string(index)) {
    http_->set_keep_alive(true);
  }

  // Runs `operations` operations (picks that find nothing to act on do not
  // count; at most four tries each), the merge among them with `merges`;
  // stops early once the service is killed.
  void Run(int operations, bool merges) {
    const int merge_at = merges ? static_cast<int>(rng_() % operations) : -1;
    for (int tries = 0; done_ < operations && tries < 4 * operations && !killed_; ++tries) {
      if (done_ == merge_at) {
        Merge();
      } else {
        RunOne(tries);
      }
    }
  }

 private:
  // A record of `repo` picked at random (its id, path, filename and md5), or
  // null when the repository lists none.
  json PickRecord(uint64_t repo) {
    const JsonAnswer listed =
        CallJson(*http_, "GET", "/repos/" + std::to_string(repo) + "/repoisos");
    if (!listed.body.is_array() || listed.body.empty()) return nullptr;
    return listed.body[rng_() % listed.body.size()];
  }

  uint64_t AnyRepo() {
    const uint64_t merging = repos_.merging;
    const uint64_t all[] = {repos_.basic, repos_.a, repos_.b, merging ? merging : repos_.a};
    return all[rng_() % 4];
  }

  void RunOne(int i) {
    switch (rng_() % 10) {
      case 0:
        return Add(i);
      case 1:
      case 2:
        return Move();
      case 3:
        return ManualEdit(i);
      case 4:
        return Refresh();
      case 5:
        return Delete();
      case 6:
        return Reindex();
      default:
        return Download();
    }
  }

  void Add(int i) {
    const uint64_t repo = AnyRepo();
    const std::string name = "a" + tag_ + "-" + std::to_string(i) + ".iso";
    std::string rel;
    if (repo == repos_.basic) {
      rel = "inbox/" + name;
    } else {
      const std::string root = HomeRelativeRoot(repo);
      if (root.empty()) return;  // merged away meanwhile
      rel = root + "/drop/" + name;
    }
    const std::string md5 = ledger_.Place(rel);
    const JsonAnswer added =
        repo == repos_.basic
            ? CallJson(*http_, "POST", "/addiso", {{"path", rel}})
            : CallJson(*http_, "POST", "/repos/" + std::to_string(repo) + "/repoisos",
                       {{"path", rel}});
    if (added.status != 201) ledger_.MayBeUnnamed(md5);
    Note("add", added);
  }

  void Move() {
    const uint64_t from = AnyRepo();
    uint64_t to = AnyRepo();
    if (to == from) to = from == repos_.a ? repos_.b : repos_.a;
    const json record = PickRecord(from);
    if (record.is_null()) return;
    Note("move", CallJson(*http_, "POST", RecordURL(from, record["id"]) + "/move",
                          {{"target_repo_id", to}}));
  }

  // Renames a record onto a fresh name, or onto the name of another record
  // of the repository (which must never take that record's file).
  void ManualEdit(int i) {
    const uint64_t repo = AnyRepo();
    const json record = PickRecord(repo);
    const json other = PickRecord(repo);
    if (record.is_null()) return;
    const bool collide = rng_() % 2 == 0 && !other.is_null();
    const std::string name =
        collide ? other.value("filename", "x.iso") : "e" + tag_ + "-" + std::to_string(i) + ".iso";
    Note("manual-edit",
         CallJson(*http_, "POST", RecordURL(repo, record["id"]) + "/manual-edit",
                  {{"target_type", "others"}, {"name_mode", "manual"}, {"manual_name", name}}));
  }

  void Refresh() {
    const uint64_t repo = AnyRepo();
    const json record = PickRecord(repo);
    if (record.is_null()) return;
    Note("refresh", CallJson(*http_, "POST", RecordURL(repo, record["id"]) + "/refresh"));
  }

  // Deletes a record of the basic repository (the one whose records may be
  // deleted), with its file or without, and notes which content may now be
  // gone or named by no record.
  void Delete() {
    const json record = PickRecord(repos_.basic);
    if (record.is_null()) return;
    const std::string path = record.value("path", "");
    if (IsBackslashRecord(path)) return DeleteBackslashRecord(record);
    const std::string md5 = testing_harness::MD5OfFile(repos_.RealPath(p_.svc.HomeRoot(), path));
    const bool with_file = rng_() % 2 == 0;
    const JsonAnswer deleted = CallJson(*http_, "DELETE", RecordURL(repos_.basic, record["id"]),
                                        {{"delete_file", with_file}});
    const bool known =
        deleted.status == 200 && deleted.body.value("path", "") == path && !md5.empty();
    if (deleted.status == 200 || deleted.status == 0) {
      if (with_file && known) {
        ledger_.MayBeAbsent(md5);
      } else if (with_file) {
        ledger_.AnyAbsent();
      }
      known ? ledger_.MayBeUnnamed(md5) : ledger_.AnyUnnamed();
    }
    Note(with_file ? "delete with file" : "delete without file", deleted);
  }

  void Reindex() {
    const uint64_t repo = AnyRepo();
    const bool full = rng_() % 2 == 0;
    Note(full ? "full re-index" : "incremental re-index",
         CallJson(*http_, "POST",
                  "/repos/" + std::to_string(repo) + "/normalize" + (full ? "" : "/incremental")));
  }

  void Download() {
    const uint64_t repo = AnyRepo();
    const json record = PickRecord(repo);
    if (record.is_null()) return;
    auto res = http_->Get(RecordURL(repo, record["id"]) + "/download");
    JsonAnswer answer;
    answer.status = res ? res->status : 0;
    if (answer.status == 200) {
      const std::string md5 = testing_harness::MD5OfBytes(res->body);
      if (p_.canary.contents().Holds(md5)) ledger_.Fault("a download served a canary file");
      if (IsBackslashRecord(record.value("path", ""))) {
        ledger_.Fault("the backslash record served another repository's file");
      }
    }
    Note("download", answer);
  }

  // The backslash record names no file of its repository: a delete, with
  // its file or not, takes only the row, and no file may be missing for it.
  void DeleteBackslashRecord(const json& record) {
    const bool with_file = rng_() % 2 == 0;
    const JsonAnswer deleted = CallJson(*http_, "DELETE", RecordURL(repos_.basic, record["id"]),
                                        {{"delete_file", with_file}});
    if (deleted.status == 200 && deleted.body.value("file_deleted", false)) {
      ledger_.Fault("a delete of the backslash record removed a file");
    }
    Note(with_file ? "delete with file" : "delete without file", deleted);
  }

  void Merge() {
    const uint64_t source = repos_.merging;
    const uint64_t target = rng_() % 2 ? repos_.a : repos_.b;
    const JsonAnswer started = CallJson(*http_, "POST", "/repos/merge-transfer",
                                        {{"source_repo_id", source}, {"target_repo_id", target}});
    Note("merge", started);
    if (started.status != 202 || !started.body.is_object()) return;
    repos_.merge.Set(started.body.value("task_id", ""), target);
    ChangePlacesDuringMerge(source, target);
    for (int i = 0; i < 3 && !killed_; ++i) AddUnderMergedName(i);
  }

  std::string HomeRelativeRoot(uint64_t repo) {
    return testing_harness::HomeRelativeRoot(*http_, p_.svc.HomeRoot(), repo);
  }

  bool MergeRunning() {
    const std::string task = repos_.merge.task();
    return !task.empty() && testing_harness::MergeTaskRunning(*http_, task);
  }

  // Right after the merge was accepted: both its repositories asked to
  // take their own places again. Neither may be changed while the merge
  // runs (409); once it has ended the source may be gone (404), and a
  // repository still there answers 200 with nothing changed. (A request for
  // another place is not made here: should it land once the merge has
  // ended, the clients' adds under the old place would race with it. The
  // merge black-box test moves them to other places.)
  void ChangePlacesDuringMerge(uint64_t source, uint64_t target) {
    const std::string source_root = HomeRelativeRoot(source);
    const std::string target_root = HomeRelativeRoot(target);
    if (source_root.empty() || target_root.empty()) return;
    const auto move_to = [&](uint64_t repo, const std::string& root) {
      return CallJson(*http_, "PUT", "/repos/" + std::to_string(repo) + "/path",
                      {{"root_path", root}, {"is_internal", true}});
    };
    const JsonAnswer of_source = move_to(source, source_root);
    const JsonAnswer of_target = move_to(target, target_root);
    const bool running = MergeRunning();
    Note("path of a merge source", of_source);
    Note("path of a merge target", of_target);
    for (const JsonAnswer* answer : {&of_source, &of_target}) {
      if (running && answer->status == 200) {
        ledger_.Fault("a repository of a running merge was given a place: " + answer->Text());
      }
    }
  }

  // While the merge runs: a file of its own recorded in place in the
  // target under the path of a source record the merge is about to move
  // (placed without replacing anything there). The merge must leave it,
  // and a kill's recovery must keep both records with their files. A path
  // below a folder linked this round is passed over: the file would land in
  // the tree the link leads into, whose repository owns it, and the add
  // then copies it into the target's "manual_added" (as it must), leaving
  // the test's own file there as well: its bytes twice, neither in place.
  void AddUnderMergedName(int i) {
    const uint64_t target = repos_.merge.target();
    const json record = PickRecord(repos_.merging);
    const std::string target_root = target ? HomeRelativeRoot(target) : "";
    if (record.is_null() || target_root.empty()) return;
    const std::string rel = target_root + "/" + record.value("path", "");
    if (repos_.LinkedFolderOf(rel) != nullptr) return;
    const std::string staged = p_.svc.root() + "/staging/" + tag_ + "-" + std::to_string(i);
    const std::string md5 = ledger_.PlaceAt(staged);
    const bool free_name = ::link(staged.c_str(), p_.Home(rel).c_str()) == 0;
    ::unlink(staged.c_str());
    if (!free_name) {  // the merge's file is there already: nothing placed
      ledger_.MayBeAbsent(md5);
      ledger_.MayBeUnnamed(md5);
      return;
    }
    const JsonAnswer added =
        CallJson(*http_, "POST", "/repos/" + std::to_string(target) + "/repoisos", {{"path", rel}});
    if (added.status != 201) ledger_.MayBeUnnamed(md5);
    Note("add under a merged name", added);
  }

  void Note(const std::string& op, const JsonAnswer& answer) {
    ++done_;
    ledger_.Count(op, answer, killed_);
  }

  CheckedPlatform& p_;
  Repos& repos_;
  Ledger& ledger_;
  std::atomic<bool>& killed_;
  std::unique_ptr<httplib::Client> http_;
  std::mt19937 rng_;
  std::string tag_;
  int done_ = 0;
};

// The images of each round's repository to merge away: enough that a kill
// can find its merge running.
constexpr int kMergeSourceFiles = 24;

// This round's repository to merge away: a new one over a folder of
// images; 0 when it cannot be made.
uint64_t MakeMergeSource(CheckedPlatform& p, Ledger& ledger, int round) {
  const std::string root = "merge" + std::to_string(round);
  for (int i = 0; i < kMergeSourceFiles; ++i) {
    ledger.Place(root + "/m" + std::to_string(round) + "-" + std::to_string(i) + ".iso");
  }
  const uint64_t id = testing_harness::CreateInternalRepo(p.svc, root, root, "none");
  return id && testing_harness::WaitForMeasuredRecords(p.svc, id, kMergeSourceFiles) ? id : 0;
}

// In the rounds killed while running: the moment of the kill, once three
// quarters of the operations since `before` are done, or earlier in every
// second such round, once the round's merge is seen running (at most until
// the three quarters).
void WaitForKillMoment(CheckedPlatform& p, Repos& repos, Ledger& ledger, int before,
                       bool during_merge) {
  const auto enough = [&] {
    return ledger.operations() - before >= kClients * kOperationsPerClient * 3 / 4;
  };
  if (!during_merge) {
    testing_harness::PollUntil(enough, std::chrono::seconds(120));
    return;
  }
  auto client = p.svc.Client();
  testing_harness::SpinUntil(
      [&] {
        if (enough()) return true;
        const std::string task = repos.merge.task();
        if (task.empty()) return false;
        const JsonAnswer snap = testing_harness::MergeTask(*client, task);
        return snap.body.is_object() && snap.body.value("status", "") == "running" &&
               snap.body.value("processed", 0) > 0;
      },
      std::chrono::seconds(120));
}

// Runs the clients of one round; with `kill_while_running`, kills the
// service once three quarters of the operations are done, while the
// clients go on; otherwise after they are done.
void RunRound(CheckedPlatform& p, Repos& repos, Ledger& ledger, int round,
              bool kill_while_running) {
  std::atomic<bool> killed{false};
  const int before = ledger.operations();
  repos.merge.Set("", 0);
  std::jthread killer([&] {
    if (!kill_while_running) return;
    WaitForKillMoment(p, repos, ledger, before, round % 4 == 0);
    killed = true;
    p.svc.Kill(SIGKILL);
  });
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(
          [&, c] { Client(p, repos, ledger, killed, c, round).Run(kOperationsPerClient, c == 0); });
    }
  }
  killer.join();
  killed = true;
}

// Makes kLinkedFolders links into the other roots for one round, until
// PutBack (or the end of its life) puts the real folders back. A full
// re-index meanwhile finds no file in a linked folder (a scan follows no
// link), so the files there may end the round named by no record.
class LinkedFolders {
 public:
  LinkedFolders(CheckedPlatform& p, Repos& repos, Ledger& ledger, bool link)
      : p_(p), repos_(repos) {
    if (!link) return;
    repos_.away = p_.Outside("linked");
    for (const auto& [folder, to] : kLinkedFolders) {
      const std::string at = p_.Home(folder);
      for (const auto& [rel, size] : testing_harness::ListISOFiles(at)) {
        ledger.MayBeUnnamed(testing_harness::MD5OfFile(at + "/" + rel));
      }
      const std::string real = repos_.away + "/" + folder;
      testing_harness::MakeDirs(real);
      EXPECT_EQ(::rename(at.c_str(), real.c_str()), 0) << at;
      EXPECT_EQ(::symlink(p_.Home(to).c_str(), at.c_str()), 0) << at;
    }
    repos_.linked = true;
  }
  ~LinkedFolders() { PutBack(); }

  void PutBack() {
    if (!repos_.linked) return;
    for (const auto& [folder, to] : kLinkedFolders) {
      const std::string at = p_.Home(folder);
      EXPECT_EQ(::unlink(at.c_str()), 0) << at;
      EXPECT_EQ(::rename((repos_.away + "/" + folder).c_str(), at.c_str()), 0) << at;
    }
    repos_.linked = false;
  }

 private:
  CheckedPlatform& p_;
  Repos& repos_;
};

// Puts the backslash record into the basic catalogue unless it is there
// (a client may have deleted it), flagged missing as its file is.
void EnsureBackslashRecord(CheckedPlatform& p) {
  const std::string db = p.svc.VarDir() + "/repo.db";
  for (const auto& row : testing_harness::ReadRecords(db)) {
    if (IsBackslashRecord(row.path)) return;
  }
  testing_harness::ExecSQL(db,
                           "INSERT INTO repoisos (file_name, path, size_bytes, md5, is_missing) "
                           "VALUES ('a0.iso', '" +
                               std::string(kBackslashPath) + "', 1024, '', 1)");
}

// The last file name ending in ".iso" in a fault's text (what to look for
// in the service's log), or the text itself when it names none.
std::string LastImageName(const std::string& fault) {
  const size_t end = fault.rfind(".iso");
  if (end == std::string::npos) return fault;
  const size_t start = fault.find_last_of(" /(", end);
  return fault.substr(start == std::string::npos ? 0 : start + 1, end + 4 - (start + 1));
}

// Restarts the killed service and waits until it has swept its temporaries.
bool Restart(CheckedPlatform& p) {
  if (!p.KillAndRestart()) return false;
  for (const std::string& root : {p.svc.HomeRoot(), p.svc.MediaRoot()}) {
    testing_harness::PollUntil([&] { return !testing_harness::HasTemporary(root); },
                               std::chrono::seconds(30));
  }
  return true;
}

TEST(ConcurrencySoakBlackboxTest, MixedOperationsWithKillsBetweenRounds) {
  CheckedPlatform p;
  ASSERT_TRUE(p.started()) << p.svc.Stderr();
  Ledger ledger(p);
  Repos repos;
  for (int i = 0; i < kFilesEach; ++i) {
    const std::string n = std::to_string(i);
    ledger.Place("ra/d" + std::to_string(i % 2) + "/a" + n + ".iso");
    ledger.Place("rb/d" + std::to_string(i % 2) + "/b" + n + ".iso");
    ledger.Place("shelf/d" + std::to_string(i % 2) + "/s" + n + ".iso");
  }
  repos.a = testing_harness::CreateInternalRepo(p.svc, "ra", "ra", "none");
  repos.b = testing_harness::CreateInternalRepo(p.svc, "rb", "rb", "none");
  ASSERT_TRUE(repos.a && repos.b);
  ASSERT_TRUE(testing_harness::WaitForMeasuredRecords(p.svc, repos.a, kFilesEach));
  ASSERT_TRUE(testing_harness::WaitForMeasuredRecords(p.svc, repos.b, kFilesEach));
  for (int i = 0; i < kFilesEach; ++i) {
    const std::string rel = "shelf/d" + std::to_string(i % 2) + "/s" + std::to_string(i) + ".iso";
    ASSERT_EQ(CallJson(*p.svc.Client(), "POST", "/addiso", {{"path", rel}}).status, 201);
  }
  ASSERT_TRUE(p.Check().empty()) << testing_harness::JoinFaults(p.Check());
  // The backslash record stays flagged missing, as its file is.
  p.allowed.missing_records = true;

  testing_harness::RoundFaults faults;
  for (int round = 0; round < kRounds; ++round) {
    repos.merging = MakeMergeSource(p, ledger, round);
    ASSERT_NE(repos.merging, 0u) << "round " << round;
    const bool kill_while_running = round % 2 == 0;
    EnsureBackslashRecord(p);
    {
      LinkedFolders linked(p, repos, ledger, round % 4 < 2);
      RunRound(p, repos, ledger, round, kill_while_running);
    }
    ASSERT_TRUE(Restart(p)) << "round " << round << ": " << p.svc.Stderr();
    std::vector<std::string> found;
    for (const std::string& fault : ledger.TakeFaults()) {
      found.push_back("in round " + std::to_string(round) + ": " + fault);
    }
    for (const std::string& fault : p.Check()) found.push_back(fault);
    const std::vector<std::string> fresh = faults.Add(round, found);
    std::cerr << "round " << round << (kill_while_running ? " (killed while running)" : "") << ": "
              << ledger.operations() << " operations so far, " << fresh.size() << " new faults\n";
    for (size_t i = 0; i < std::min<size_t>(fresh.size(), 20); ++i) {
      std::cerr << "  " << fresh[i] << "\n";
      for (const std::string& line : p.LogLinesHolding(LastImageName(fresh[i]), 12)) {
        std::cerr << "    log: " << line << "\n";
      }
    }
  }
  for (const auto& [answer, n] : ledger.answers()) std::cerr << answer << ": " << n << "\n";
  std::cerr << "operations: " << ledger.operations() << "\n"
            << faults.Summary("concurrency soak", kRounds);
  EXPECT_GE(ledger.operations(), 2000);
  EXPECT_EQ(faults.count(), 0u);
}

}  // namespace
