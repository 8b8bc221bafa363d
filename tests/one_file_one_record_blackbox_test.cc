// One file, one record, through the running program: a name that a record
// holds (its file missing or not) is never given to another record's file,
// deleting a record with its file leaves a file that another record names,
// and a repository registered over a folder in which the basic repository
// records files takes those files over with their records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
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

constexpr uint64_t kBasic = 1;

std::string RecordURL(uint64_t iso) { return "/repos/1/repoisos/" + std::to_string(iso); }

class OneFileOneRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.Start({.args = {"-db", svc_.DBPath()}, .env = {}});
    ASSERT_TRUE(svc_.Running()) << svc_.Stderr();
  }

  // Adds the file at `rel` below the home root through POST /addiso; its id.
  uint64_t Add(const std::string& rel, const std::string& content) {
    testing_harness::WriteFile(Home(rel), content);
    auto res =
        svc_.Client()->Post("/addiso", nlohmann::json({{"path", rel}}).dump(), "application/json");
    if (!res || res->status != 201) {
      ADD_FAILURE() << "add " << rel << ": " << (res ? res->body : "no answer");
      return 0;
    }
    return nlohmann::json::parse(res->body)["id"];
  }
  std::string Home(const std::string& rel) const { return svc_.HomeRoot() + "/" + rel; }
  // The paths the repository's records hold.
  std::set<std::string> Paths(uint64_t repo) { return testing_harness::RecordPaths(svc_, repo); }
  // Registers an internal repository over `root` and waits for its first
  // index to end; 0 on failure.
  uint64_t CreateRepoOver(const std::string& root) {
    const uint64_t id = testing_harness::CreateInternalRepo(svc_, root, root);
    if (id != 0) {
      EXPECT_TRUE(
          svc_.WaitForOutput("CreateRepoAutoNormalize: done repo=" + std::to_string(id) + " root=",
                             std::chrono::seconds(30)));
    }
    return id;
  }
  nlohmann::json PostJSON(const std::string& target, const nlohmann::json& body, int* status) {
    auto res = svc_.Client()->Post(target, body.dump(), "application/json");
    *status = res ? res->status : 0;
    return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
  }
  // The body of the record's download, or "" when it does not answer 200.
  std::string Download(uint64_t iso) {
    auto res = svc_.Client()->Get(RecordURL(iso) + "/download");
    return res && res->status == 200 ? res->body : "";
  }

  TempDir tmp_;
  ServiceProcess svc_{tmp_.path()};
};

// A manual edit onto the name of a record whose file is missing takes the
// next free name, and the delete of that record with its file then leaves
// the other file.
TEST_F(OneFileOneRecordTest, ManualEditOntoAMissingRecordsNameTakesTheNextFreeName) {
  const uint64_t x = Add("lib/x.iso", "x bytes");
  const uint64_t y = Add("lib/y.iso", "y bytes");
  ASSERT_NE(x, 0u);
  ASSERT_NE(y, 0u);
  testing_harness::MakeDirs(tmp_.path() + "/away");
  ASSERT_EQ(::rename(Home("lib/x.iso").c_str(), (tmp_.path() + "/away/x.iso").c_str()), 0);

  int status = 0;
  nlohmann::json reply = PostJSON(RecordURL(x) + "/refresh", nlohmann::json::object(), &status);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["message"], "file missing; record can be deleted");

  reply = PostJSON(RecordURL(y) + "/manual-edit",
                   {{"target_type", "others"}, {"name_mode", "manual"}, {"manual_name", "x.iso"}},
                   &status);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["moved"], true);
  EXPECT_EQ(reply["record"]["path"], "lib/x_1.iso");
  EXPECT_EQ(reply["record"]["filename"], "x_1.iso");
  EXPECT_EQ(testing_harness::ReadFile(Home("lib/x_1.iso")), "y bytes");
  EXPECT_FALSE(testing_harness::Exists(Home("lib/x.iso")));
  EXPECT_EQ(Paths(kBasic), (std::set<std::string>{"lib/x.iso", "lib/x_1.iso"}));

  auto deleted = svc_.Client()->Delete(RecordURL(x), R"({"delete_file":true})", "application/json");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  reply = nlohmann::json::parse(deleted->body);
  EXPECT_EQ(reply["file_deleted"], false);
  EXPECT_EQ(reply["file_missing"], true);
  EXPECT_EQ(Download(y), "y bytes");

  // The name is free once no record holds it.
  reply = PostJSON(RecordURL(y) + "/manual-edit",
                   {{"target_type", "others"}, {"name_mode", "manual"}, {"manual_name", "x.iso"}},
                   &status);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["record"]["path"], "lib/x.iso");
  EXPECT_EQ(Download(y), "y bytes");
}

// Two records that name one file (the second written by another client):
// deleting one of them with its file removes only the record.
TEST_F(OneFileOneRecordTest, DeleteWithFileLeavesAFileAnotherRecordNames) {
  const uint64_t z = Add("lib/z.iso", "z bytes");
  ASSERT_NE(z, 0u);
  // The basic repository's database lies beside the main database.
  const std::string basic_db = svc_.VarDir() + "/repo.db";
  ASSERT_TRUE(testing_harness::ListRecords(svc_, kBasic).is_array());
  testing_harness::ExecSQL(basic_db,
                           "INSERT INTO repoisos (file_name, path, size_bytes, md5) "
                           "VALUES ('z.iso', 'lib/z.iso', 7, '')");
  const auto rows = testing_harness::ReadRecords(basic_db);
  ASSERT_EQ(rows.size(), 2u);
  const uint64_t twin = static_cast<uint64_t>(rows[1].id);

  auto deleted = svc_.Client()->Delete(RecordURL(z), R"({"delete_file":true})", "application/json");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  const nlohmann::json reply = nlohmann::json::parse(deleted->body);
  EXPECT_EQ(reply["record_deleted"], true);
  EXPECT_EQ(reply["file_existed"], true);
  EXPECT_EQ(reply["file_deleted"], false);
  EXPECT_EQ(Download(twin), "z bytes");

  // The last record naming it takes the file with it.
  deleted = svc_.Client()->Delete(RecordURL(twin), R"({"delete_file":true})", "application/json");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_EQ(nlohmann::json::parse(deleted->body)["file_deleted"], true);
  EXPECT_FALSE(testing_harness::Exists(Home("lib/z.iso")));
}

// A write transaction held on a database file from outside the service,
// until Release: the service's writers wait for it meanwhile.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::string& db_path) {
    EXPECT_EQ(sqlite3_open(db_path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~HeldWriteLock() { Release(); }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Files the basic repository records in a folder that a repository is then
// registered over go to the new repository, which owns them: its first
// index takes the basic records over, neither its re-indexes nor the basic
// repository's full re-index (whose scan leaves the new tree out) record
// them twice; the record then follows its new repository's switches.
TEST_F(OneFileOneRecordTest, BasicRecordsInANewRepositorysRootStayOneRecordEach) {
  const uint64_t a = Add("lib/a.iso", "a bytes");
  ASSERT_NE(a, 0u);
  testing_harness::WriteFile(Home("lib/b.iso"), "b bytes");
  const uint64_t lib = CreateRepoOver("lib");
  ASSERT_NE(lib, 0u);
  const std::string base = "/repos/" + std::to_string(lib);
  const std::string basic = "/repos/" + std::to_string(kBasic);
  const std::vector<std::string> runs = {"", base + "/normalize", base + "/normalize/incremental",
                                         basic + "/normalize", basic + "/normalize/incremental"};
  for (const std::string& run : runs) {
    if (!run.empty()) {
      auto res = svc_.Client()->Post(run, "", "application/json");
      ASSERT_TRUE(res) << run;
      ASSERT_EQ(res->status, 200) << run << " " << res->body;
    }
    EXPECT_EQ(Paths(lib), (std::set<std::string>{"a.iso", "b.iso"})) << "after " << run;
    EXPECT_EQ(Paths(kBasic), std::set<std::string>{}) << "after " << run;
  }
  const uint64_t handed = testing_harness::RecordIdOf(svc_, lib, "a.iso");
  ASSERT_NE(handed, 0u);
  const std::string url = base + "/repoisos/" + std::to_string(handed);
  auto download = svc_.Client()->Get(url + "/download");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->body, "a bytes");

  // The new owner's delete switch is off (an internal repository's is):
  // the file and its one record stay.
  auto deleted = svc_.Client()->Delete(url, R"({"delete_file":true})", "application/json");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 403) << deleted->body;
  EXPECT_EQ(testing_harness::ReadFile(Home("lib/a.iso")), "a bytes");
  EXPECT_EQ(Paths(kBasic), std::set<std::string>{});
  EXPECT_EQ(Paths(lib), (std::set<std::string>{"a.iso", "b.iso"}));
}

// An add in place to the basic repository against the registration of a
// repository over the file's folder, in bounded rounds. A delete holds the
// basic repository's catalogue lock meanwhile (its row deletion waits for a
// writer outside that holds the basic database), so that the add and the
// new repository's first index meet at that lock, in either order.
// Whichever wins, one record names the file.
TEST_F(OneFileOneRecordTest, AddInPlaceAgainstARegistrationOverItsFolder) {
  const std::string basic_db = svc_.VarDir() + "/repo.db";
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::string folder = "race" + std::to_string(round);
    const std::string rel = folder + "/x.iso";
    const std::string bytes = "bytes of round " + std::to_string(round);
    const uint64_t holder = Add("holder" + std::to_string(round) + ".iso", "holder");
    ASSERT_NE(holder, 0u);
    testing_harness::WriteFile(Home(rel), bytes);

    auto held = std::make_unique<HeldWriteLock>(basic_db);
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
    std::thread deleter([&] {
      (void)svc_.Client()->Delete(RecordURL(holder), R"({"delete_file":false})",
                                  "application/json");
    });
    pause();
    int add_status = 0;
    nlohmann::json added;
    std::thread adder([&] { added = PostJSON("/addiso", {{"path", rel}}, &add_status); });
    pause();
    uint64_t repo = 0;
    std::thread registrar([&] { repo = CreateRepoOver(folder); });
    pause();
    pause();
    held->Release();
    deleter.join();
    adder.join();
    registrar.join();
    ASSERT_EQ(add_status, 201) << round << " " << added.dump();
    ASSERT_NE(repo, 0u) << round;

    const size_t naming = Paths(kBasic).count(rel) + Paths(repo).count("x.iso");
    EXPECT_EQ(naming, 1u) << "round " << round << ": records naming " << rel;
    EXPECT_EQ(testing_harness::ReadFile(Home(rel)), bytes);
  }
}

// A kill between the hand-over's two steps: the new repository's first
// index has committed its copy of the basic record, and the basic record's
// delete waits for a writer outside that holds the basic database, when the
// service is killed. The file then has a record in each catalogue; the next
// start finishes the hand-over before it serves: the basic record goes, the
// owner's stays, and the file is untouched.
TEST_F(OneFileOneRecordTest, HandOverKilledBeforeTheBasicRecordGoesIsFinishedAtStart) {
  ASSERT_NE(Add("shelf/a.iso", "a bytes"), 0u);
  const std::string basic_db = svc_.VarDir() + "/repo.db";
  const std::string owner_db = Home("shelf/repo.db");
  auto held = std::make_unique<HeldWriteLock>(basic_db);
  const uint64_t shelf = testing_harness::CreateInternalRepo(svc_, "shelf", "shelf");
  ASSERT_NE(shelf, 0u);
  auto copied = [&] {
    for (const auto& r : testing_harness::ReadRecords(owner_db)) {
      if (r.path == "a.iso") return true;
    }
    return false;
  };
  ASSERT_TRUE(testing_harness::PollUntil(copied, std::chrono::seconds(30))) << svc_.Stderr();
  svc_.Kill(SIGKILL);
  svc_.Wait();
  held->Release();
  const std::string scratch = tmp_.path() + "/scratch";
  std::set<std::string> left_basic;
  for (const auto& r : testing_harness::ReadRecordsLeftByKill(basic_db, scratch)) {
    left_basic.insert(r.path);
  }
  ASSERT_EQ(left_basic, std::set<std::string>{"shelf/a.iso"}) << "the kill came too late";

  svc_.Start({.args = {"-db", svc_.DBPath()}, .env = {}});
  ASSERT_TRUE(svc_.Running()) << svc_.Stderr();
  EXPECT_NE(svc_.Stderr().find("FinishBasicHandOvers: handed over repo=" + std::to_string(shelf) +
                               " root=\"" + Home("shelf") + "\" records=1"),
            std::string::npos)
      << svc_.Stderr();
  EXPECT_EQ(Paths(kBasic), std::set<std::string>{});
  EXPECT_EQ(Paths(shelf), std::set<std::string>{"a.iso"});
  EXPECT_EQ(testing_harness::ReadFile(Home("shelf/a.iso")), "a bytes");
}

}  // namespace
