// Operations that meet on one file or one catalogue, sent at once by
// concurrent clients in bounded rounds, then the catalogue's invariants
// checked from outside (harness/invariants.h): every file's bytes exist
// exactly once, every record names its file and serves it, no two records
// name one file, no file is left named by no record, no temporary stays,
// and nothing outside the roots is touched. Each test reports its rounds
// and the faults each round showed first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <latch>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "harness/checked_platform.h"
#include "harness/json_calls.h"
#include "harness/kill_checks.h"
#include "harness/repo_files.h"

namespace {

using nlohmann::json;
using testing_harness::CallJson;
using testing_harness::CheckedPlatform;
using testing_harness::JsonAnswer;
using testing_harness::RecordURL;
using testing_harness::RoundFaults;

// A record added to the basic repository in place; its id, 0 on failure.
uint64_t AddToBasic(CheckedPlatform& p, const std::string& rel) {
  const JsonAnswer added = CallJson(*p.svc.Client(), "POST", "/addiso", {{"path", rel}});
  if (added.status != 201) ADD_FAILURE() << "add " << rel << ": " << added.Text();
  return added.status == 201 ? added.body.value("id", uint64_t{0}) : 0;
}

json ManualName(const std::string& name) {
  return {{"target_type", "others"}, {"name_mode", "manual"}, {"manual_name", name}};
}

// Runs `first` and `second` on two threads released together; waits for
// both.
void AtOnce(const std::function<void()>& first, const std::function<void()>& second) {
  std::latch go(3);
  std::jthread a([&] {
    go.arrive_and_wait();
    first();
  });
  std::jthread b([&] {
    go.arrive_and_wait();
    second();
  });
  go.arrive_and_wait();
}

// A pause of up to `max_us` microseconds, so that two requests meet at
// varying points of each other.
void Jitter(std::mt19937& rng, int max_us) {
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<unsigned>(max_us)));
}

// A race test's run: the platform, a repository of type "none" for the
// records to go to, and the tallies of its rounds.
struct RaceRun {
  RaceRun(const std::string& target_root, uint32_t seed) : rng(seed) {
    if (p.started())
      target = testing_harness::CreateInternalRepo(p.svc, target_root, target_root, "none");
  }
  bool ready() { return p.started() && target != 0; }
  // Prints how often each outcome came and what the rounds found.
  void Report(const std::string& what, int rounds) const {
    for (const auto& [outcome, n] : outcomes) std::cerr << outcome << ": " << n << " rounds\n";
    std::cerr << faults.Summary(what, rounds);
  }

  CheckedPlatform p;
  uint64_t target = 0;
  RoundFaults faults;
  std::mt19937 rng;
  std::map<std::string, int> outcomes;
};

// A manual edit of one record onto the name of another record whose file
// has gone (moved away behind the service's back) takes the next free name;
// then a delete of that other record with its file: the edited record's
// file must survive.
TEST(RecordRacesBlackboxTest, ManualEditOntoAMissingRecordsNameThenDeleteWithFile) {
  CheckedPlatform p;
  ASSERT_TRUE(p.started()) << p.svc.Stderr();
  const std::string x_md5 = p.placed.Place(p.Home("lib/x.iso"));
  p.placed.Place(p.Home("lib/y.iso"));
  const uint64_t x = AddToBasic(p, "lib/x.iso");
  const uint64_t y = AddToBasic(p, "lib/y.iso");
  ASSERT_TRUE(x && y);
  auto client = p.svc.Client();

  testing_harness::MakeDirs(p.Outside(""));
  std::filesystem::rename(p.Home("lib/x.iso"), p.Outside("x.iso"));
  p.allowed.may_be_absent.insert(x_md5);
  p.allowed.missing_records = true;
  const JsonAnswer refreshed = CallJson(*client, "POST", RecordURL(1, x) + "/refresh");
  EXPECT_EQ(refreshed.body.value("exists", true), false) << refreshed.Text();

  const JsonAnswer edited =
      CallJson(*client, "POST", RecordURL(1, y) + "/manual-edit", ManualName("x.iso"));
  const JsonAnswer deleted = CallJson(*client, "DELETE", RecordURL(1, x), {{"delete_file", true}});
  std::cerr << "manual edit onto the missing record's name: " << edited.Text()
            << "\ndelete of the missing record with its file: " << deleted.Text() << "\n";
  EXPECT_EQ(edited.status, 200) << "a manual edit onto a name another record holds";
  EXPECT_EQ(edited.body["record"].value("path", ""), "lib/x_1.iso") << edited.Text();
  const std::vector<std::string> faults = p.Check();
  EXPECT_TRUE(faults.empty()) << testing_harness::JoinFaults(faults);
}

// A move of one record to another repository sent at the same moment as a
// manual edit that renames a second record onto the first one's name.
TEST(RecordRacesBlackboxTest, MoveRacingAManualEditOntoItsName) {
  constexpr int kRounds = 150;
  RaceRun run("rb", 33);
  ASSERT_TRUE(run.ready()) << run.p.svc.Stderr();
  auto& [p, target, faults, rng, outcomes] = run;
  for (int round = 0; round < kRounds; ++round) {
    const std::string dir = "lib" + std::to_string(round);
    p.placed.Place(p.Home(dir + "/x" + std::to_string(round) + ".iso"), 1024);
    p.placed.Place(p.Home(dir + "/y" + std::to_string(round) + ".iso"), 1024);
    const uint64_t x = AddToBasic(p, dir + "/x" + std::to_string(round) + ".iso");
    const uint64_t y = AddToBasic(p, dir + "/y" + std::to_string(round) + ".iso");
    ASSERT_TRUE(x && y);
    JsonAnswer moved, edited;
    AtOnce(
        [&] {
          moved = CallJson(*p.svc.Client(), "POST", RecordURL(1, x) + "/move",
                           {{"target_repo_id", target}});
        },
        [&] {
          Jitter(rng, 400);
          edited = CallJson(*p.svc.Client(), "POST", RecordURL(1, y) + "/manual-edit",
                            ManualName("x" + std::to_string(round) + ".iso"));
        });
    ++outcomes["move " + std::to_string(moved.status) + ", edit " + std::to_string(edited.status)];
    for (const std::string& fault : faults.Add(round, p.Check())) {
      std::cerr << "round " << round << ": " << fault << "\n  move: " << moved.Text()
                << "\n  edit: " << edited.Text() << "\n";
    }
  }
  run.Report("move racing manual edit", kRounds);
  EXPECT_EQ(faults.count(), 0u);
}

// A delete with its file of a record stored as missing, in a repository
// whose delete switch is off, sent while the file comes back: the record
// goes only while its file is absent, and a file that is back is never
// removed (the switch lets nothing else go).
TEST(RecordRacesBlackboxTest, DeleteWithTheSwitchOffRacingTheFileComingBack) {
  constexpr int kRounds = 200;
  RaceRun run("rd", 61);
  ASSERT_TRUE(run.ready()) << run.p.svc.Stderr();
  auto& [p, target, faults, rng, outcomes] = run;
  // The repository's first index runs in the background: the files come after it.
  ASSERT_TRUE(p.svc.WaitForOutput("CreateRepoAutoNormalize: done repo=" + std::to_string(target),
                                  std::chrono::seconds(30)));
  p.allowed.missing_records = true;
  testing_harness::MakeDirs(p.Outside(""));
  for (int round = 0; round < kRounds; ++round) {
    const std::string rel = "rd/d" + std::to_string(round) + "/f.iso";
    const std::string md5 = p.placed.Place(p.Home(rel), 1024);
    const JsonAnswer added = CallJson(
        *p.svc.Client(), "POST", "/repos/" + std::to_string(target) + "/repoisos", {{"path", rel}});
    ASSERT_EQ(added.status, 201) << added.Text();
    const uint64_t id = added.body["repo_iso"].value("id", uint64_t{0});
    const std::string away = p.Outside("f" + std::to_string(round) + ".iso");
    std::filesystem::rename(p.Home(rel), away);
    const JsonAnswer refreshed =
        CallJson(*p.svc.Client(), "POST", RecordURL(target, id) + "/refresh");
    ASSERT_EQ(refreshed.body.value("exists", true), false) << refreshed.Text();

    JsonAnswer deleted;
    AtOnce(
        [&] {
          deleted =
              CallJson(*p.svc.Client(), "DELETE", RecordURL(target, id), {{"delete_file", true}});
        },
        [&] {
          Jitter(rng, 1500);
          std::filesystem::rename(away, p.Home(rel));
        });
    std::vector<std::string> found;
    if (deleted.status == 200) {
      // The record went while its file was away: the file is back, named by
      // no record.
      p.allowed.may_be_unnamed.insert(md5);
      if (deleted.body.value("file_deleted", true)) found.push_back("a file that came back went");
    } else if (deleted.status != 403) {
      found.push_back("delete answered " + deleted.Text());
    }
    for (const std::string& fault : p.Check()) found.push_back(fault);
    ++outcomes["delete " + std::to_string(deleted.status)];
    for (const std::string& fault : faults.Add(round, found)) {
      std::cerr << "round " << round << ": " << fault << "\n  delete: " << deleted.Text() << "\n";
    }
  }
  run.Report("delete with the switch off racing the file coming back", kRounds);
  EXPECT_EQ(faults.count(), 0u);
}

// The state of a merge task once it is no longer running (bounded wait).
json FinishedTask(CheckedPlatform& p, const json& task_id) {
  const std::string id = task_id.is_string() ? task_id.get<std::string>() : task_id.dump();
  json task;
  testing_harness::PollUntil(
      [&] {
        task = CallJson(*p.svc.Client(), "GET", "/repos/merge-transfer/tasks/" + id).body;
        return task.is_object() && task.value("status", "") != "running";
      },
      std::chrono::seconds(30));
  return task;
}

// An add into a repository sent while a merge, having moved every record of
// it into another, removes it: the add either lands before the count (and
// the repository stays with the record) or is refused; never a file named
// by no record, never a 500.
TEST(RecordRacesBlackboxTest, AddIntoARepositoryBeingMergedAway) {
  constexpr int kRounds = 60;
  RaceRun run("mt", 4);
  ASSERT_TRUE(run.ready()) << run.p.svc.Stderr();
  auto& [p, target, faults, rng, outcomes] = run;
  for (int round = 0; round < kRounds; ++round) {
    const std::string root = "ms" + std::to_string(round);
    std::vector<std::string> moved_rels;
    for (int i = 0; i < 3; ++i) {
      moved_rels.push_back("f" + std::to_string(i) + "-" + std::to_string(round) + ".iso");
      p.placed.Place(p.Home(root + "/" + moved_rels.back()), 1024);
    }
    const uint64_t source = testing_harness::CreateInternalRepo(p.svc, root, root, "none");
    ASSERT_TRUE(source && testing_harness::WaitForMeasuredRecords(p.svc, source, 3));
    JsonAnswer merge;
    json task;
    JsonAnswer add;
    const std::string late_rel = root + "/late.iso";
    const std::string late = p.placed.Place(p.Home(late_rel), 1024);
    AtOnce(
        [&] {
          merge = CallJson(*p.svc.Client(), "POST", "/repos/merge-transfer",
                           {{"source_repo_id", source}, {"target_repo_id", target}});
          task = FinishedTask(p, merge.body.is_object() ? merge.body["task_id"] : json());
        },
        [&] {
          // Once the last record has moved, the clean-up is next: the add
          // goes then, a little sooner or later each round.
          testing_harness::SpinUntil(
              [&] {
                for (const std::string& rel : moved_rels) {
                  if (!testing_harness::Exists(p.Home("mt/" + rel))) return false;
                }
                return true;
              },
              std::chrono::seconds(10));
          Jitter(rng, 6000);
          add = CallJson(*p.svc.Client(), "POST", "/repos/" + std::to_string(source) + "/repoisos",
                         {{"path", late_rel}});
        });
    std::vector<std::string> found;
    if (add.status != 201) p.allowed.may_be_unnamed.insert(late);
    if (add.status >= 500) found.push_back("add answered " + add.Text());
    for (const std::string& fault : p.Check()) found.push_back(fault);
    if (merge.status != 202) found.push_back("merge answered " + merge.Text());
    const std::string outcome =
        "task \"" + task.value("message", "?") + "\", add " + std::to_string(add.status);
    ++outcomes[outcome];
    for (const std::string& fault : faults.Add(round, found)) {
      std::cerr << "round " << round << ": " << fault << "\n  " << outcome << ": " << add.Text()
                << "\n  task: " << task.dump() << "\n";
    }
  }
  run.Report("add racing merge clean-up", kRounds);
  EXPECT_EQ(faults.count(), 0u);
}

// The id of the one record of `repo` or `other` whose path is `path`, with
// the repository holding it; {0, 0} when none.
std::pair<uint64_t, uint64_t> FindRecord(CheckedPlatform& p, uint64_t repo, uint64_t other,
                                         const std::string& path) {
  for (const uint64_t r : {repo, other}) {
    if (const uint64_t id = testing_harness::RecordIdOf(p.svc, r, path)) return {r, id};
  }
  return {0, 0};
}

// Rebuilds the repositories' catalogues from their folders while nothing
// else runs (a full re-index each), so that a round's lost or stale record
// does not hide the next round's faults.
void RebuildCatalogues(CheckedPlatform& p, const std::vector<uint64_t>& repos) {
  for (const uint64_t repo : repos) {
    const JsonAnswer rebuilt =
        CallJson(*p.svc.Client(), "POST", "/repos/" + std::to_string(repo) + "/normalize");
    EXPECT_EQ(rebuilt.status, 200) << rebuilt.Text();
  }
}

// A record moved between two repositories while one of them is re-indexed:
// by turns a full re-index of the target, a full and an incremental one of
// the source. The moved file must stay named by exactly one record, and
// every other record must keep naming its file.
TEST(RecordRacesBlackboxTest, MoveRacingAReindexOfEitherSide) {
  constexpr int kRounds = 60;
  constexpr int kFilesEach = 150;
  CheckedPlatform p;
  ASSERT_TRUE(p.started()) << p.svc.Stderr();
  for (const char* root : {"ra", "rb"}) {
    for (int i = 0; i < kFilesEach; ++i) {
      p.placed.Place(p.Home(std::string(root) + "/d" + std::to_string(i % 10) + "/f" +
                            std::to_string(i) + ".iso"),
                     512);
    }
  }
  p.placed.Place(p.Home("ra/moving/m.iso"), 512);
  const uint64_t a = testing_harness::CreateInternalRepo(p.svc, "ra", "ra", "none");
  const uint64_t b = testing_harness::CreateInternalRepo(p.svc, "rb", "rb", "none");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(testing_harness::WaitForMeasuredRecords(p.svc, a, kFilesEach + 1));
  ASSERT_TRUE(testing_harness::WaitForMeasuredRecords(p.svc, b, kFilesEach));
  RoundFaults faults;
  std::mt19937 rng(5);
  const char* kinds[] = {"full re-index of the target", "full re-index of the source",
                         "incremental re-index of the source"};
  std::map<std::string, int> faulty_by_kind;
  for (int round = 0; round < kRounds; ++round) {
    const auto [from, iso] = FindRecord(p, a, b, "moving/m.iso");
    if (from == 0) {
      // Lost in an earlier round (reported then): catalogue it again.
      RebuildCatalogues(p, {a, b});
      continue;
    }
    const uint64_t to = from == a ? b : a;
    const int kind = round % 3;
    const uint64_t reindexed = kind == 0 ? to : from;
    const std::string route =
        "/repos/" + std::to_string(reindexed) + "/normalize" + (kind == 2 ? "/incremental" : "");
    JsonAnswer moved, reindex;
    AtOnce(
        [&] {
          moved = CallJson(*p.svc.Client(), "POST", RecordURL(from, iso) + "/move",
                           {{"target_repo_id", to}});
        },
        [&] {
          Jitter(rng, 3000);
          reindex = CallJson(*p.svc.Client(), "POST", route);
        });
    const std::vector<std::string> fresh = faults.Add(round, p.Check());
    faulty_by_kind[kinds[kind]] += !fresh.empty();
    if (!fresh.empty()) RebuildCatalogues(p, {a, b});
    for (const std::string& fault : fresh) {
      std::cerr << "round " << round << " (" << kinds[kind] << "): " << fault
                << "\n  move: " << moved.Text() << "\n  re-index: " << reindex.Text() << "\n";
    }
  }
  for (const auto& [kind, n] : faulty_by_kind) {
    std::cerr << kind << ": " << n << " of " << kRounds / 3 << " rounds with new faults\n";
  }
  std::cerr << faults.Summary("move racing re-index", kRounds);
  EXPECT_EQ(faults.count(), 0u);
}

// A new repository over a folder of images, and at once an add into it: the
// first index must keep the added record, and the id the add answered must
// keep naming the added file.
TEST(RecordRacesBlackboxTest, AddRacingTheFirstIndexOfANewRepository) {
  constexpr int kRounds = 30;
  constexpr int kFiles = 200;
  CheckedPlatform p;
  ASSERT_TRUE(p.started()) << p.svc.Stderr();
  RoundFaults faults;
  uint64_t next_id = 2;  // the basic repository is the first
  std::map<std::string, int> outcomes;
  for (int round = 0; round < kRounds; ++round) {
    const std::string root = "fi" + std::to_string(round);
    for (int i = 0; i < kFiles; ++i) {
      p.placed.Place(p.Home(root + "/f" + std::to_string(i) + ".iso"), 256);
    }
    const std::string source_rel = "inbox/new" + std::to_string(round) + ".iso";
    const std::string added_md5 = p.placed.Place(p.Home(source_rel), 512);
    uint64_t repo = 0;
    std::atomic<bool> created{false};
    JsonAnswer added;
    AtOnce(
        [&] {
          repo = testing_harness::CreateInternalRepo(p.svc, root, root, "none");
          created = true;
        },
        [&] {
          // Registry ids are never reused, so the new repository's id is
          // known before it is answered: the add goes the moment the
          // repository is registered.
          auto client = p.svc.Client();
          client->set_keep_alive(true);
          for (int tries = 0; tries < 20000; ++tries) {
            const bool last_try = created;
            added = CallJson(*client, "POST", "/repos/" + std::to_string(next_id) + "/repoisos",
                             {{"path", source_rel}});
            if (added.status != 404 || last_try) break;
          }
          ++outcomes["add " + std::to_string(added.status) + (created ? " after" : " before") +
                     " the creation answered"];
        });
    ASSERT_EQ(repo, next_id) << "registry ids are handed out in turn";
    ++next_id;
    std::vector<std::string> found;
    if (added.status == 201) {
      // The copy is the user's image now: the source goes, as after a move.
      std::filesystem::remove(p.Home(source_rel));
    } else {
      found.push_back("add answered " + added.Text());
    }
    if (!testing_harness::WaitForAtLeastMeasuredRecords(p.svc, repo, kFiles + 1,
                                                        std::chrono::seconds(15))) {
      found.push_back("the catalogue did not settle at " + std::to_string(kFiles + 1) +
                      " records: " + testing_harness::ListRecords(p.svc, repo).dump());
    }
    const uint64_t id = added.body.value("repo_iso", json::object()).value("id", uint64_t{0});
    auto download = p.svc.Client()->Get(RecordURL(repo, id) + "/download");
    if (!download || download->status != 200) {
      found.push_back("the added record " + std::to_string(id) + " of repo " +
                      std::to_string(repo) + " does not download");
    } else if (testing_harness::MD5OfBytes(download->body) != added_md5) {
      found.push_back("the added record " + std::to_string(id) + " of repo " +
                      std::to_string(repo) + " serves another file");
    }
    for (const std::string& fault : p.Check()) found.push_back(fault);
    for (const std::string& fault : faults.Add(round, found)) {
      std::cerr << "round " << round << ": " << fault << "\n  add: " << added.Text() << "\n";
    }
    // The round's repository and folders go, so that each check looks at
    // one round's files.
    EXPECT_EQ(CallJson(*p.svc.Client(), "DELETE", "/repos/" + std::to_string(repo)).status, 204);
    for (const std::string& dir : {root, std::string("inbox")}) {
      std::filesystem::remove_all(p.Home(dir));
      p.placed.ForgetBelow(p.Home(dir));
    }
  }
  for (const auto& [outcome, n] : outcomes) std::cerr << outcome << ": " << n << " rounds\n";
  std::cerr << faults.Summary("add racing first index", kRounds);
  EXPECT_EQ(faults.count(), 0u);
}

// The root of a repository as GET /repos lists it, "" when it is not listed.
std::string ListedRoot(CheckedPlatform& p, uint64_t repo_id) {
  const JsonAnswer listed = CallJson(*p.svc.Client(), "GET", "/repos");
  if (!listed.body.is_array()) return "";
  for (const json& row : listed.body) {
    if (row.value("id", uint64_t{0}) == repo_id) return row.value("root_path", "");
  }
  return "";
}

// A move of a repository between two roots (PUT /repos/:id/path) sent at the
// same moment as a manual edit of one of its records: the edit acts wholly on
// the catalogue at the old place or finds no such record at the new one
// (404), the move always lands, and each time the repository is back at its
// first root its catalogue names its files.
TEST(RecordRacesBlackboxTest, RepositoryMoveRacingAManualEdit) {
  constexpr int kRounds = 60;  // even: the last move goes back to the first root
  CheckedPlatform p;
  ASSERT_TRUE(p.started()) << p.svc.Stderr();
  p.placed.Place(p.Home("mvA/x.iso"), 1024);
  p.placed.Place(p.Home("mvA/y.iso"), 1024);
  testing_harness::MakeDirs(p.Home("mvB"));
  const uint64_t repo = testing_harness::CreateInternalRepo(p.svc, "mv", "mvA", "none");
  ASSERT_TRUE(repo && testing_harness::WaitForMeasuredRecords(p.svc, repo, 2));
  const uint64_t x = testing_harness::RecordIdOf(p.svc, repo, "x.iso");
  ASSERT_NE(x, 0u);
  RoundFaults faults;
  std::mt19937 rng(35);
  std::mt19937 rng_move(53);  // each thread its own
  std::map<std::string, int> outcomes;
  const std::string path_url = "/repos/" + std::to_string(repo) + "/path";
  for (int round = 0; round < kRounds; ++round) {
    const std::string to = round % 2 == 0 ? "mvB" : "mvA";
    JsonAnswer moved, edited;
    AtOnce(
        [&] {
          Jitter(rng_move, 1500);
          moved = CallJson(*p.svc.Client(), "PUT", path_url,
                           {{"root_path", to}, {"is_internal", true}});
        },
        [&] {
          Jitter(rng, 1500);
          edited = CallJson(*p.svc.Client(), "POST", RecordURL(repo, x) + "/manual-edit",
                            ManualName("x" + std::to_string(round) + ".iso"));
        });
    ++outcomes["move to " + to + " " + std::to_string(moved.status) + ", edit " +
               std::to_string(edited.status)];
    std::vector<std::string> found;
    if (moved.status != 200) found.push_back("move answered " + moved.Text());
    if (edited.status != 200 && edited.status != 404)
      found.push_back("edit answered " + edited.Text());
    if (const std::string root = ListedRoot(p, repo); root != "/" + to && root != to) {
      found.push_back("repository listed at " + root + " after its move to " + to);
    }
    if (to == "mvA") {
      for (std::string& fault : p.Check()) found.push_back(std::move(fault));
    }
    for (const std::string& fault : faults.Add(round, found)) {
      std::cerr << "round " << round << ": " << fault << "\n  move: " << moved.Text()
                << "\n  edit: " << edited.Text() << "\n";
    }
  }
  for (const auto& [outcome, n] : outcomes) std::cerr << outcome << ": " << n << " rounds\n";
  std::cerr << faults.Summary("repository move racing manual edit", kRounds);
  EXPECT_EQ(faults.count(), 0u);
}

}  // namespace
