// Many clients at once on one repository: listings, adds (recorded in place
// in the basic repository, copied into a second internal repository) and
// deletes, for a bounded number of requests. Every answer must be one of the
// endpoints' own, and once the background pipeline is quiet the catalogues
// and the files must agree.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;

constexpr int kClients = 64;
constexpr int kRequestsPerClient = 30;

nlohmann::json Items(const std::string& body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("items")) return parsed["items"];
  return parsed;
}

// The listing of a repository, or null when it does not answer 200.
nlohmann::json List(httplib::Client& client, uint64_t repo_id) {
  auto res = client.Get("/repos/" + std::to_string(repo_id) + "/repoisos");
  if (!res || res->status != 200) return nullptr;
  return Items(res->body);
}

// Two listings in a row that are equal and fully measured: the pipeline has
// nothing left to do for this repository.
bool Quiet(httplib::Client& client, uint64_t repo_id, nlohmann::json* last) {
  nlohmann::json now = List(client, repo_id);
  if (!now.is_array()) return false;
  bool measured = true;
  for (const auto& r : now) {
    if (r.value("md5", "") == "" || r.value("size_bytes", -1) < 0) measured = false;
  }
  const bool same = (now == *last);
  *last = now;
  return same && measured;
}

struct Outcome {
  std::mutex mu;
  std::set<uint64_t> added_basic;    // record ids of successful adds to the basic repository
  std::set<uint64_t> deleted_basic;  // record ids whose delete answered 200
  std::set<uint64_t> added_second;
  std::vector<std::string> failures;
  std::map<int, int> statuses;
};

TEST(LoadBlackboxTest, ConcurrentListingsAddsAndDeletesKeepCatalogueAndFilesInStep) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  // Files for the adds: two clients share each name, so half of the adds of
  // one path meet an existing record.
  const int kFilesPerPair = kRequestsPerClient;
  for (int pair = 0; pair < kClients / 2; ++pair) {
    for (int i = 0; i < kFilesPerPair; ++i) {
      testing_harness::WritePatternFile(
          svc.HomeRoot() + "/load/p" + std::to_string(pair) + "/f" + std::to_string(i) + ".iso",
          4096 + 64 * i, static_cast<uint32_t>(pair * 1000 + i));
    }
  }
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  auto admin = svc.Client();

  auto created = admin->Post(
      "/repos", R"({"name":"second","root_path":"second","is_internal":true,"repo_type":"none"})",
      "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const uint64_t second_id = nlohmann::json::parse(created->body)["id"];
  // The new repository's first index rebuilds its catalogue in the
  // background; adds made before it ends would be recorded again by it.
  ASSERT_TRUE(svc.WaitForOutput(
      "CreateRepoAutoNormalize: done repo=" + std::to_string(second_id) + " root=",
      std::chrono::seconds(30)))
      << svc.Stderr();

  Outcome out;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", svc.port());
      client.set_connection_timeout(10);
      client.set_read_timeout(60);
      std::vector<uint64_t> seen;  // ids from this client's last listing
      auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(out.mu);
        out.failures.push_back(what);
      };
      auto count = [&](int status) {
        std::lock_guard<std::mutex> lock(out.mu);
        ++out.statuses[status];
      };
      for (int i = 0; i < kRequestsPerClient; ++i) {
        // The two clients of a pair reach the same step of the schedule
        // one request apart, with the same file: one of them meets a record.
        const std::string file =
            "load/p" + std::to_string(t / 2) + "/f" + std::to_string((t + i) / 5) + ".iso";
        const std::string body = nlohmann::json({{"path", file}}).dump();
        switch ((t + i) % 5) {
          case 0:
          case 1: {
            auto res = client.Get(i % 2 ? "/repos/1/repoisos" : "/api/repos/1/repoisos");
            if (!res) {
              fail("list: no answer");
              break;
            }
            count(res->status);
            if (res->status != 200) {
              fail("list: " + std::to_string(res->status) + " " + res->body);
              break;
            }
            seen.clear();
            for (const auto& r : Items(res->body)) seen.push_back(r["id"]);
            break;
          }
          case 2:
          case 3: {
            const uint64_t repo = (t + i) % 5 == 2 ? 1 : second_id;
            auto res = client.Post("/repos/" + std::to_string(repo) + "/repoisos", body,
                                   "application/json");
            if (!res) {
              fail("add: no answer");
              break;
            }
            count(res->status);
            if (res->status == 201) {
              const uint64_t id = nlohmann::json::parse(res->body)["repo_iso"]["id"];
              std::lock_guard<std::mutex> lock(out.mu);
              (repo == 1 ? out.added_basic : out.added_second).insert(id);
            } else if (res->status != 409) {
              fail("add " + file + " to " + std::to_string(repo) + ": " +
                   std::to_string(res->status) + " " + res->body);
            }
            break;
          }
          case 4: {
            if (seen.empty()) break;
            const uint64_t id = seen[static_cast<size_t>(i) % seen.size()];
            auto res = client.Delete("/repos/1/repoisos/" + std::to_string(id));
            if (!res) {
              fail("delete: no answer");
              break;
            }
            count(res->status);
            if (res->status == 200) {
              std::lock_guard<std::mutex> lock(out.mu);
              out.deleted_basic.insert(id);
            } else if (res->status != 404) {
              fail("delete " + std::to_string(id) + ": " + std::to_string(res->status) + " " +
                   res->body);
            }
            break;
          }
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  for (const auto& f : out.failures) ADD_FAILURE() << f;
  ASSERT_TRUE(out.failures.empty()) << out.failures.size() << " failed requests";
  EXPECT_FALSE(out.added_basic.empty());
  EXPECT_FALSE(out.added_second.empty());
  EXPECT_GT(out.statuses[409], 0);

  // Let the pipeline finish with both repositories.
  for (uint64_t repo : {uint64_t{1}, second_id}) {
    nlohmann::json last;
    EXPECT_TRUE(testing_harness::PollUntil([&] { return Quiet(*admin, repo, &last); },
                                           std::chrono::seconds(90)))
        << "repository " << repo << " never became quiet: " << last.dump();
  }

  // The basic repository: exactly the added records that were not deleted,
  // each naming an existing file.
  std::set<uint64_t> want;
  for (uint64_t id : out.added_basic) {
    if (!out.deleted_basic.count(id)) want.insert(id);
  }
  std::set<uint64_t> have;
  for (const auto& r : testing_harness::ReadRecords(svc.VarDir() + "/repo.db")) {
    have.insert(static_cast<uint64_t>(r.id));
    EXPECT_TRUE(testing_harness::Exists(svc.HomeRoot() + "/" + r.path)) << r.path;
    EXPECT_FALSE(r.is_missing) << r.path;
  }
  EXPECT_EQ(have, want);
  for (uint64_t id : out.deleted_basic) EXPECT_EQ(have.count(id), 0u) << id;

  // The second repository: one record per copy, every record names its copy
  // and every file in its root has a record.
  const std::string second_root = svc.HomeRoot() + "/second";
  std::set<uint64_t> second_have;
  std::set<std::string> second_paths;
  for (const auto& r : testing_harness::ReadRecords(second_root + "/repo.db")) {
    second_have.insert(static_cast<uint64_t>(r.id));
    second_paths.insert(r.path);
    EXPECT_TRUE(testing_harness::Exists(second_root + "/" + r.path)) << r.path;
  }
  EXPECT_EQ(second_have, out.added_second);
  for (const auto& [path, size] : testing_harness::ListISOFiles(second_root)) {
    EXPECT_TRUE(second_paths.count(path)) << "file without record: " << path;
  }
  // Nothing half-written is left in the second repository's root.
  for (const auto& [path, size] : testing_harness::ListISOFiles(second_root, true)) {
    EXPECT_EQ(path.find(".partial"), std::string::npos) << path;
  }

  auto repos = admin->Get("/repos");
  ASSERT_TRUE(repos);
  EXPECT_EQ(repos->status, 200);
  EXPECT_TRUE(svc.Running());
}

}  // namespace
