// Heavy requests at once through the running service: clients listing a
// large home folder and re-indexing a repository together, more of them than
// the service runs such work at a time, in bounded rounds. The waiting ones
// are served in turn, and every answer is the one a lone client gets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;

constexpr int kHomeFiles = 4000;  // a listing of several streamed pieces
constexpr int kRepoFiles = 60;
constexpr int kClients = 12;  // of each kind, per round
constexpr int kRounds = 3;

void Touch(const std::string& path) { std::ofstream(path).put('x'); }

// The status and the body of a reply, "0 " when none came.
std::string Answer(const httplib::Result& res) {
  return res ? std::to_string(res->status) + " " + res->body : "0 ";
}

TEST(HeavyWorkBlackboxTest, ListingsAndReindexesAtOnceAnswerAsAlone) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  const std::string home = svc.HomeRoot();
  std::filesystem::create_directories(home + "/big");
  for (int i = 0; i < kHomeFiles; ++i) Touch(home + "/big/f" + std::to_string(10000 + i) + ".iso");
  std::filesystem::create_directories(home + "/shelf");
  for (int i = 0; i < kRepoFiles; ++i) Touch(home + "/shelf/s" + std::to_string(i) + ".iso");

  auto client = svc.Client();
  auto created = client->Post(
      "/repos", R"({"name":"shelf","root_path":"shelf","is_internal":true,"repo_type":"none"})",
      "application/json");
  ASSERT_TRUE(created && created->status == 200) << Answer(created);
  const std::string repo = std::to_string(nlohmann::json::parse(created->body)["id"].get<int>());
  ASSERT_TRUE(svc.WaitForOutput("CreateRepoAutoNormalize: done repo=" + repo + " ",
                                std::chrono::seconds(60)));

  const std::string listing_url = "/files?dir=big";
  const std::string reindex_url = "/repos/" + repo + "/normalize";
  const std::string listing = Answer(client->Get(listing_url));
  ASSERT_EQ(listing.rfind("200 [", 0), 0u) << listing.substr(0, 200);
  const std::string reindex = Answer(client->Post(reindex_url, "", "application/json"));
  ASSERT_NE(reindex.find("\"iso_count\":" + std::to_string(kRepoFiles) + ","), std::string::npos)
      << reindex;

  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 2 * kClients; ++c) {
      clients.emplace_back([&, c] {
        auto own = svc.Client();
        own->set_read_timeout(std::chrono::seconds(120));
        const bool lists = c % 2 == 0;
        const std::string got = lists ? Answer(own->Get(listing_url))
                                      : Answer(own->Post(reindex_url, "", "application/json"));
        const std::string& want = lists ? listing : reindex;
        EXPECT_TRUE(got == want) << "round " << round << " client " << c << ": "
                                 << got.substr(0, 200);
      });
    }
    for (std::thread& t : clients) t.join();
  }
  EXPECT_TRUE(svc.Running()) << svc.Stderr();
}

}  // namespace
