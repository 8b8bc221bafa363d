// A registered repository's place is its own only while the database found
// there is its own, through the running service: an external repository's
// device swapped for a stand-in volume that holds a folder of the root's
// name, without a database or with another repository's, answers as an
// unreachable repository; nothing is created, written or moved there, and
// when the real device returns its catalogue is as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "harness/json_calls.h"
#include "harness/kill_checks.h"
#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;
namespace stdfs = std::filesystem;

using Reply = testing_harness::JsonAnswer;

// Every entry below `dir` with its size and modification time: what a write
// or a creation there would change.
std::map<std::string, std::pair<uintmax_t, int64_t>> TreeOf(const std::string& dir) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().string()] = {static_cast<uintmax_t>(st.st_size),
                              st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

class StandInVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.Start({.args = {"-db", svc_.DBPath()}, .env = {}});
    ASSERT_TRUE(svc_.Running()) << svc_.Stderr();
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client client("127.0.0.1", svc_.port());
    client.set_read_timeout(60);
    httplib::Result res =
        method == "GET" ? client.Get(path) : client.Post(path, body, "application/json");
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }

  // The merge task's state once it is no longer running.
  nlohmann::json FinishedTask(const nlohmann::json& task_id) {
    const std::string id = task_id.is_string() ? task_id.get<std::string>() : task_id.dump();
    nlohmann::json task;
    testing_harness::PollUntil(
        [&] {
          task = Call("GET", "/repos/merge-transfer/tasks/" + id).body;
          return task.is_object() && task.value("status", "") != "running";
        },
        std::chrono::seconds(30));
    return task;
  }

  std::string Home(const std::string& rel) const { return svc_.HomeRoot() + "/" + rel; }
  static std::string Repo(uint64_t id) { return "/repos/" + std::to_string(id); }

  TempDir tmp_;
  ServiceProcess svc_{tmp_.path()};
};

TEST_F(StandInVolumeTest, AStandInVolumeIsNoPlaceOfTheRepository) {
  const std::string device = svc_.MediaRoot() + "/usb1";
  testing_harness::MakeDirs(device + "/lib");
  const Reply created = Call("POST", "/repos",
                             R"({"name":"ext","root_path":"lib","is_internal":false,)"
                             R"("external_device_name":"usb1","repo_type":"none"})");
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const uint64_t ext = created.body["id"];
  ASSERT_TRUE(svc_.WaitForOutput("CreateRepoAutoNormalize: done repo=" + std::to_string(ext),
                                 std::chrono::seconds(30)));
  testing_harness::WritePatternFile(Home("dl/a.iso"), 4096, 1);
  const Reply added = Call("POST", Repo(ext) + "/repoisos", R"({"path":"dl/a.iso"})");
  ASSERT_EQ(added.status, 201) << added.body.dump();
  ASSERT_TRUE(testing_harness::WaitForMeasuredRecords(svc_, ext, 1));
  const std::string a_md5 = testing_harness::MD5OfFile(Home("dl/a.iso"));

  // A home repository with one image, to be merged into the external one.
  testing_harness::WritePatternFile(Home("h/b.iso"), 4096, 2);
  const uint64_t home = testing_harness::CreateInternalRepo(svc_, "h", "h");
  ASSERT_NE(home, 0u);
  ASSERT_TRUE(testing_harness::WaitForMeasuredRecords(svc_, home, 1));

  // The device goes; a volume with a folder of the root's name comes.
  const std::string real = tmp_.path() + "/real-usb1";
  stdfs::rename(device, real);
  testing_harness::MakeDirs(device + "/lib");

  const std::string unreachable =
      nlohmann::json({{"error", "prepare repo db failed: repo root not found"}}).dump();
  testing_harness::WritePatternFile(Home("dl/c.iso"), 4096, 3);
  for (const bool with_foreign_db : {false, true}) {
    SCOPED_TRACE(with_foreign_db ? "another repository's database" : "no database");
    if (with_foreign_db) stdfs::copy_file(Home("h/repo.db"), device + "/lib/repo.db");
    const auto before = TreeOf(device);
    const struct {
      const char* label;
      const char* method;
      std::string path, body;
    } cases[] = {
        {"list the records", "GET", Repo(ext) + "/repoisos", ""},
        {"full re-index", "POST", Repo(ext) + "/normalize", ""},
        {"incremental re-index", "POST", Repo(ext) + "/normalize/incremental", ""},
        {"add by copy", "POST", Repo(ext) + "/repoisos", R"({"path":"dl/c.iso"})"},
        {"storage summary", "GET", Repo(ext) + "/storage-summary", ""},
    };
    for (const auto& c : cases) {
      const Reply r = Call(c.method, c.path, c.body);
      EXPECT_EQ(r.status, 400) << c.label << " " << r.body.dump();
      EXPECT_EQ(r.body.dump(), unreachable) << c.label;
    }
    // The metadata endpoint: no database is no place; another one is the
    // binding conflict it is.
    const Reply info = Call("GET", Repo(ext) + "/repo-info");
    EXPECT_EQ(info.status, with_foreign_db ? 409 : 400) << info.body.dump();

    const Reply merge =
        Call("POST", "/repos/merge-transfer",
             nlohmann::json({{"source_repo_id", home}, {"target_repo_id", ext}}).dump());
    ASSERT_EQ(merge.status, 202) << merge.body.dump();
    const nlohmann::json task = FinishedTask(merge.body["task_id"]);
    EXPECT_EQ(task.value("status", ""), "failed") << task.dump();
    EXPECT_TRUE(testing_harness::Exists(Home("h/b.iso")));
    EXPECT_EQ(testing_harness::ListRecords(svc_, home).size(), 1u);

    const Reply listed = Call("GET", "/repos");
    ASSERT_EQ(listed.status, 200) << listed.body.dump();
    EXPECT_EQ(listed.body.size(), 3u) << listed.body.dump();
    EXPECT_EQ(TreeOf(device), before) << "something was written on the stand-in";
  }
  EXPECT_NE(
      svc_.Stderr().find("GetRepos: metadata refresh warning: repo id=" + std::to_string(ext)),
      std::string::npos);

  // The real device comes back with its catalogue as it was.
  stdfs::remove_all(device);
  stdfs::rename(real, device);
  const nlohmann::json records = testing_harness::ListRecords(svc_, ext);
  ASSERT_TRUE(records.is_array()) << records.dump();
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["md5"], a_md5);
  const Reply again = Call("POST", Repo(ext) + "/repoisos", R"({"path":"dl/c.iso"})");
  EXPECT_EQ(again.status, 201) << again.body.dump();
}

}  // namespace
