// Heavy requests at once through the running service: clients listing a
// large home folder and re-indexing a repository together, more of them than
// the service runs such work at a time, in bounded rounds. The waiting ones
// are served in turn, and every answer is the one a lone client gets. And
// while every turn of heavy work is taken and more heavy requests than the
// service has serving threads wait for one, a light request is answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/heavy_work.h"
#include "base/testing/socket_queues.h"
#include "base/unique_fd.h"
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

// The service's turns of heavy work at once, and more heavy requests than
// its serving threads (web::ServerOptions::threads, 128).
constexpr int kTurns = static_cast<int>(base::kHeavyTurns);
constexpr int kWaiting = 300;
constexpr int kHeldRounds = 2;
// A deadline for a broken build, not a guess of how long anything takes.
constexpr auto kBound = std::chrono::seconds(60);

// The FIFOs of the seam preloaded into the service (held_folder_preload.c),
// both kept open for reading and writing here so that neither side's open
// ever waits.
class HeldFolderSeam {
 public:
  explicit HeldFolderSeam(const std::string& dir)
      : entered_path_(dir + "/held-entered"), release_path_(dir + "/held-release") {
    for (const std::string& path : {entered_path_, release_path_}) {
      if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
    }
    entered_.reset(::open(entered_path_.c_str(), O_RDWR | O_CLOEXEC));
    release_.reset(::open(release_path_.c_str(), O_RDWR | O_CLOEXEC));
  }
  HeldFolderSeam(const HeldFolderSeam&) = delete;
  HeldFolderSeam& operator=(const HeldFolderSeam&) = delete;

  // What the service is started with for the seam.
  std::map<std::string, std::string> Env() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {
        {"LD_PRELOAD", DISCSHELF_HELD_FOLDER_PRELOAD},
        {"DISCSHELF_HELD_ENTERED", entered_path_},
        {"DISCSHELF_HELD_RELEASE", release_path_},
        // The seam is loaded before a sanitizer's runtime.
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
    };
  }
  // Waits until `count` listings of "held" are inside their turns; false
  // when they are not by the deadline.
  bool AwaitEntered(int count) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (int got = 0; got < count;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{entered_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char bytes[64];
      const ssize_t n = ::read(entered_.get(), bytes, std::min<size_t>(sizeof(bytes), count - got));
      if (n > 0) got += static_cast<int>(n);
    }
    return true;
  }
  // Lets `count` listings of "held" go on.
  void Release(int count) {
    const std::string bytes(static_cast<size_t>(count), 'x');
    EXPECT_EQ(::write(release_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(count));
  }

 private:
  const std::string entered_path_;
  const std::string release_path_;
  base::UniqueFd entered_;
  base::UniqueFd release_;
};

// Waits until the service has read at least `count` requests, each on a
// connection of its own (every server end of its port has taken all it
// was sent); false when it has not by the deadline.
bool AwaitRead(int port, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<uint64_t> unread = base::testing::UnreadAtServer(port);
    const bool all_read =
        std::all_of(unread.begin(), unread.end(), [](uint64_t n) { return n == 0; });
    if (all_read && unread.size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Every turn of heavy work is taken by a listing that the seam holds, and
// more listings than the service has serving threads have been read and
// wait for a turn: GET /repos is answered, as it is at rest, and once the
// turns are let go every listing gets the answer a lone client gets.
TEST(HeavyWorkBlackboxTest, LightRequestIsAnsweredWhileEveryTurnIsTakenAndMoreWait) {
  TempDir tmp;
  HeldFolderSeam seam(tmp.path());
  ServiceProcess svc(tmp.path());
  svc.Start({.args = {"-db", svc.DBPath()}, .env = seam.Env()});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  const std::string home = svc.HomeRoot();
  for (const char* folder : {"held", "big"}) {
    std::filesystem::create_directories(home + "/" + folder);
    for (int i = 0; i < 200; ++i) Touch(home + "/" + folder + "/f" + std::to_string(i) + ".iso");
  }
  auto client = svc.Client();
  const std::string repos = Answer(client->Get("/repos"));
  ASSERT_EQ(repos.rfind("200 [", 0), 0u) << repos;
  const std::string big = Answer(client->Get("/files?dir=big"));
  ASSERT_EQ(big.rfind("200 [", 0), 0u) << big.substr(0, 200);
  std::string held;
  {
    std::thread lone([&] { held = Answer(svc.Client()->Get("/files?dir=held")); });
    ASSERT_TRUE(seam.AwaitEntered(1));
    seam.Release(1);
    lone.join();
  }
  ASSERT_EQ(held.rfind("200 [", 0), 0u) << held.substr(0, 200);

  for (int round = 0; round < kHeldRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::thread> clients;
    auto list = [&](const std::string& dir, const std::string& want) {
      clients.emplace_back([&svc, dir, want, round] {
        auto own = svc.Client();
        own->set_read_timeout(kBound);
        const std::string got = Answer(own->Get("/files?dir=" + dir));
        EXPECT_TRUE(got == want) << "round " << round << " " << dir << ": " << got.substr(0, 200);
      });
    };
    for (int i = 0; i < kTurns; ++i) list("held", held);
    const bool turns_taken = seam.AwaitEntered(kTurns);
    EXPECT_TRUE(turns_taken) << "the listings of held never took every turn";
    for (int i = 0; i < kWaiting; ++i) list("big", big);
    EXPECT_TRUE(AwaitRead(svc.port(), kTurns + kWaiting))
        << "the service did not read every heavy request: its serving threads are all taken";
    if (turns_taken) {
      auto light = svc.Client();
      light->set_read_timeout(kBound);
      EXPECT_EQ(Answer(light->Get("/repos")), repos);
    }
    seam.Release(kTurns);
    for (std::thread& t : clients) t.join();
  }
  EXPECT_TRUE(svc.Running()) << svc.Stderr();
}

}  // namespace
