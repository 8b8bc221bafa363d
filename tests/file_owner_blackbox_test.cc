// Every file has one owner, through the running program: the registered
// repository whose root is the longest that holds the file's real location.
// A repository's operations (download, refresh, delete with the file, move)
// reach a file of another repository neither by reading a record's
// backslashes as separators nor through a folder that is a link into the
// other repository's root; inside one repository a record never reaches the
// file that another of its records names. The file and the record of its
// owner stay exactly as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/json_calls.h"
#include "harness/kill_checks.h"
#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::CallJson;
using testing_harness::JsonAnswer;
using testing_harness::RecordURL;
using testing_harness::ServiceProcess;
using testing_harness::TempDir;

constexpr uint64_t kBasic = 1;

class FileOwnerBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.Start({.args = {"-db", svc_.DBPath()}, .env = {}});
    ASSERT_TRUE(svc_.Running()) << svc_.Stderr();
  }

  std::string Home(const std::string& rel) const { return svc_.HomeRoot() + "/" + rel; }

  // An internal repository over "<home>/<dir>" (made), its first index done.
  uint64_t Repo(const std::string& dir) {
    testing_harness::MakeDirs(Home(dir));
    const uint64_t id = testing_harness::CreateInternalRepo(svc_, dir, dir);
    if (id != 0) {
      EXPECT_TRUE(
          svc_.WaitForOutput("CreateRepoAutoNormalize: done repo=" + std::to_string(id) + " root=",
                             std::chrono::seconds(30)));
    }
    return id;
  }

  // Writes `content` at "<home>/<home_rel>" and records it in place in
  // `repo`; the record's id.
  uint64_t AddInPlace(uint64_t repo, const std::string& home_rel, const std::string& content) {
    testing_harness::WriteFile(Home(home_rel), content);
    const std::string route =
        repo == kBasic ? "/addiso" : "/repos/" + std::to_string(repo) + "/repoisos";
    JsonAnswer added = Call("POST", route, {{"path", home_rel}});
    EXPECT_EQ(added.status, 201) << home_rel << ": " << added.Text();
    if (added.status != 201) return 0;
    return repo == kBasic ? added.body["id"].get<uint64_t>()
                          : added.body["repo_iso"]["id"].get<uint64_t>();
  }

  // Inserts a row as another client writes it; its id.
  uint64_t InsertRow(const std::string& db_path, const std::string& path) {
    testing_harness::ExecSQL(db_path,
                             "INSERT INTO repoisos (file_name, path, size_bytes, md5) VALUES "
                             "('disc.iso', '" +
                                 path + "', 5, '')");
    for (const auto& row : testing_harness::ReadRecords(db_path)) {
      if (row.path == path) return static_cast<uint64_t>(row.id);
    }
    ADD_FAILURE() << "no row " << path << " in " << db_path;
    return 0;
  }

  JsonAnswer Call(const std::string& method, const std::string& path,
                  const nlohmann::json& body = nullptr) {
    auto client = svc_.Client();
    return CallJson(*client, method, path, body);
  }

  // The body of the record's download; its status in *status.
  std::string Download(uint64_t repo, uint64_t iso, int* status) {
    auto res = svc_.Client()->Get(RecordURL(repo, iso) + "/download");
    *status = res ? res->status : 0;
    return res ? res->body : "";
  }

  std::set<std::string> Paths(uint64_t repo) { return testing_harness::RecordPaths(svc_, repo); }

  TempDir tmp_;
  ServiceProcess svc_{tmp_.path()};
};

// A record whose path reaches, one way or another, a file that is not its
// own, and that file's owner.
struct Foreign {
  std::string name;
  uint64_t repo = 0;       // the record's repository
  uint64_t iso = 0;        // the record
  uint64_t move_to = 0;    // a third repository to move the record to
  uint64_t owner = 0;      // the repository whose record names the file
  uint64_t owner_iso = 0;  // that record
  std::string file;        // the file, absolute
  std::string content;     // its bytes
};

// The record reaches nothing of the other file: its download answers the
// missing file, a refresh flags it missing, a manual edit with a new name
// and a move find no source file, a delete with its file removes only the
// row; the file and its owner's record stay, and the owner's record still
// serves it.
void ExpectReachesNothing(ServiceProcess& svc, const Foreign& c) {
  SCOPED_TRACE(c.name);
  auto client = svc.Client();
  auto download = client->Get(RecordURL(c.repo, c.iso) + "/download");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 404) << download->body;
  EXPECT_NE(download->body, c.content);

  JsonAnswer refreshed = CallJson(*client, "POST", RecordURL(c.repo, c.iso) + "/refresh");
  EXPECT_EQ(refreshed.status, 200) << refreshed.Text();
  EXPECT_EQ(refreshed.body["exists"], false) << refreshed.Text();

  JsonAnswer edited = CallJson(
      *client, "POST", RecordURL(c.repo, c.iso) + "/manual-edit",
      {{"target_type", "others"}, {"name_mode", "manual"}, {"manual_name", "renamed.iso"}});
  EXPECT_EQ(edited.status, 400) << edited.Text();
  EXPECT_EQ(edited.body["error"], "source file not found") << edited.Text();
  EXPECT_FALSE(testing_harness::Exists(
      std::filesystem::path(c.file).replace_filename("renamed.iso").string()));

  if (c.move_to != 0) {
    JsonAnswer moved = CallJson(*client, "POST", RecordURL(c.repo, c.iso) + "/move",
                                {{"target_repo_id", c.move_to}});
    EXPECT_EQ(moved.status, 404) << moved.Text();
    EXPECT_EQ(moved.body["error"], "source iso file not found") << moved.Text();
  }

  JsonAnswer deleted =
      CallJson(*client, "DELETE", RecordURL(c.repo, c.iso), {{"delete_file", true}});
  EXPECT_EQ(deleted.status, 200) << deleted.Text();
  EXPECT_EQ(deleted.body["file_deleted"], false) << deleted.Text();

  EXPECT_EQ(testing_harness::ReadFile(c.file), c.content) << c.file;
  auto owner_download = client->Get(RecordURL(c.owner, c.owner_iso) + "/download");
  ASSERT_TRUE(owner_download);
  EXPECT_EQ(owner_download->status, 200) << owner_download->body;
  EXPECT_EQ(owner_download->body, c.content);
}

// A record whose backslashes, read as "/", name a file that another
// repository records, or that another record of its own repository names:
// the literal name is absent, and so is the record's file.
TEST_F(FileOwnerBlackboxTest, BackslashesReadAsSeparatorsReachNoOtherRecordsFile) {
  const uint64_t media = Repo("media");
  const uint64_t spare = Repo("spare");
  ASSERT_NE(media, 0u);
  ASSERT_NE(spare, 0u);
  const uint64_t media_iso = AddInPlace(media, "media/disc.iso", "media's only copy");
  const uint64_t basic_iso = AddInPlace(kBasic, "shelf/a/disc.iso", "basic's shelf/a/disc.iso");
  ASSERT_NE(media_iso, 0u);
  ASSERT_NE(basic_iso, 0u);
  const std::string basic_db = svc_.VarDir() + "/repo.db";
  const uint64_t onto_media = InsertRow(basic_db, "media\\disc.iso");
  const uint64_t onto_shelf = InsertRow(basic_db, "shelf\\a\\disc.iso");

  const std::vector<Foreign> cases = {
      {"row onto another repository's file", kBasic, onto_media, spare, media, media_iso,
       Home("media/disc.iso"), "media's only copy"},
      {"row onto another record's file", kBasic, onto_shelf, spare, kBasic, basic_iso,
       Home("shelf/a/disc.iso"), "basic's shelf/a/disc.iso"},
  };
  for (const Foreign& c : cases) ExpectReachesNothing(svc_, c);
  EXPECT_EQ(Paths(media), std::set<std::string>{"disc.iso"});
  EXPECT_EQ(Paths(kBasic), std::set<std::string>{"shelf/a/disc.iso"});
  EXPECT_EQ(Paths(spare), std::set<std::string>{});
}

// Replaces the folder `dir` by a link to `to`; the folder is kept as
// "<dir>.real".
void SwapForLink(const std::string& dir, const std::string& to) {
  ASSERT_EQ(::rename(dir.c_str(), (dir + ".real").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink(to.c_str(), dir.c_str()), 0) << std::strerror(errno);
}

// A folder of one repository swapped for a link into another repository's
// root: the first one's record of a file of that name reaches nothing of
// the other's, from the basic repository and between internal ones.
TEST_F(FileOwnerBlackboxTest, FolderLinkedIntoAnotherRepositoryReachesNothingOfIt) {
  const uint64_t bee = Repo("bee");
  const uint64_t ay = Repo("ay");
  const uint64_t cee = Repo("cee");
  ASSERT_NE(bee, 0u);
  ASSERT_NE(ay, 0u);
  ASSERT_NE(cee, 0u);
  const uint64_t bee_iso = AddInPlace(bee, "bee/disc.iso", "bee's only copy");
  const uint64_t basic_iso = AddInPlace(kBasic, "stuff/disc.iso", "basic's own");
  const uint64_t ay_iso = AddInPlace(ay, "ay/sub/disc.iso", "ay's own");
  ASSERT_NE(bee_iso, 0u);
  ASSERT_NE(basic_iso, 0u);
  ASSERT_NE(ay_iso, 0u);
  SwapForLink(Home("stuff"), Home("bee"));
  SwapForLink(Home("ay/sub"), Home("bee"));

  const std::vector<Foreign> cases = {
      {"basic folder linked to bee", kBasic, basic_iso, ay, bee, bee_iso, Home("bee/disc.iso"),
       "bee's only copy"},
      {"ay's folder linked to bee", ay, ay_iso, cee, bee, bee_iso, Home("bee/disc.iso"),
       "bee's only copy"},
  };
  for (const Foreign& c : cases) ExpectReachesNothing(svc_, c);
  EXPECT_EQ(Paths(bee), std::set<std::string>{"disc.iso"});
  EXPECT_EQ(Paths(cee), std::set<std::string>{});
  EXPECT_EQ(testing_harness::ReadFile(Home("stuff.real/disc.iso")), "basic's own");
  EXPECT_EQ(testing_harness::ReadFile(Home("ay/sub.real/disc.iso")), "ay's own");
}

// A move whose target folder is a link into another repository's root is
// refused: the moved file would lie in that repository's tree, named by the
// target's record.
TEST_F(FileOwnerBlackboxTest, MoveIntoAFolderLinkedIntoAnotherRepositoryIsRefused) {
  const uint64_t bee = Repo("bee");
  const uint64_t cee = Repo("cee");
  ASSERT_NE(bee, 0u);
  ASSERT_NE(cee, 0u);
  const uint64_t basic_iso = AddInPlace(kBasic, "sub/disc.iso", "basic's own");
  ASSERT_NE(basic_iso, 0u);
  ASSERT_EQ(::symlink(Home("bee").c_str(), Home("cee/sub").c_str()), 0);
  JsonAnswer moved =
      Call("POST", RecordURL(kBasic, basic_iso) + "/move", {{"target_repo_id", cee}});
  EXPECT_EQ(moved.status, 400) << moved.Text();
  EXPECT_EQ(testing_harness::ReadFile(Home("sub/disc.iso")), "basic's own");
  EXPECT_FALSE(testing_harness::Exists(Home("bee/disc.iso")));
  EXPECT_EQ(Paths(kBasic), std::set<std::string>{"sub/disc.iso"});
  EXPECT_EQ(Paths(cee), std::set<std::string>{});
  EXPECT_EQ(Paths(bee), std::set<std::string>{});
}

// A basic folder swapped back and forth with a link into another
// repository's root while the basic records of its files are downloaded
// and deleted with their files, in bounded rounds: whatever the timing, no
// byte of the other repository's files is served and none of them goes.
TEST_F(FileOwnerBlackboxTest, FolderSwappedForALinkWhileRequestsRun) {
  const uint64_t bee = Repo("bee");
  ASSERT_NE(bee, 0u);
  constexpr int kFiles = 40;
  std::vector<uint64_t> basic_isos;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "disc" + std::to_string(i) + ".iso";
    ASSERT_NE(AddInPlace(bee, "bee/" + name, "bee's " + name), 0u);
    basic_isos.push_back(AddInPlace(kBasic, "stuff/" + name, "basic's " + name));
    ASSERT_NE(basic_isos.back(), 0u);
  }
  const std::string folder = Home("stuff");
  const std::string link = folder + ".swap";
  ASSERT_EQ(::symlink(Home("bee").c_str(), link.c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stop && std::chrono::steady_clock::now() < until) {
      if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  int served_foreign = 0;
  auto client = svc_.Client();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "disc" + std::to_string(i) + ".iso";
    auto download = client->Get(RecordURL(kBasic, basic_isos[i]) + "/download");
    if (download && download->body == "bee's " + name) ++served_foreign;
    (void)CallJson(*client, "DELETE", RecordURL(kBasic, basic_isos[i]), {{"delete_file", true}});
  }
  stop = true;
  swapper.join();
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  }
  std::cerr << "folder swaps: " << swaps << "\n";
  EXPECT_EQ(served_foreign, 0);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "disc" + std::to_string(i) + ".iso";
    EXPECT_EQ(testing_harness::ReadFile(Home("bee/" + name)), "bee's " + name) << name;
  }
  EXPECT_EQ(Paths(bee).size(), static_cast<size_t>(kFiles));
}

// The record of a file that the basic repository records goes to the
// repository registered over its folder, the file's owner: its first index
// takes it over (the basic record's columns kept), an add in place then
// finds the path catalogued, and no re-index of either makes a second
// record of it.
TEST_F(FileOwnerBlackboxTest, RecordsGoToTheRepositoryRegisteredOverTheirFolder) {
  const uint64_t basic_iso = AddInPlace(kBasic, "lib/a.iso", "a bytes");
  ASSERT_NE(basic_iso, 0u);
  ASSERT_TRUE(testing_harness::WaitForMeasuredRecords(svc_, kBasic, 1));
  const nlohmann::json before = testing_harness::ListRecords(svc_, kBasic)[0];
  testing_harness::WriteFile(Home("lib/b.iso"), "b bytes");
  const uint64_t lib = Repo("lib");
  ASSERT_NE(lib, 0u);
  EXPECT_EQ(Paths(lib), (std::set<std::string>{"a.iso", "b.iso"}));
  EXPECT_EQ(Paths(kBasic), std::set<std::string>{});
  const uint64_t handed = testing_harness::RecordIdOf(svc_, lib, "a.iso");
  ASSERT_NE(handed, 0u);
  for (const auto& r : testing_harness::ListRecords(svc_, lib)) {
    if (r["id"] == handed) {
      EXPECT_EQ(r["md5"], before["md5"]);
    }
  }

  JsonAnswer again =
      Call("POST", "/repos/" + std::to_string(lib) + "/repoisos", {{"path", "lib/a.iso"}});
  EXPECT_EQ(again.status, 409) << again.Text();
  EXPECT_EQ(again.body["error"], "repo iso already exists");
  EXPECT_EQ(again.body["id"], handed);

  const std::string base = "/repos/" + std::to_string(lib);
  const std::string basic = "/repos/" + std::to_string(kBasic);
  for (const std::string& run : {base + "/normalize", base + "/normalize/incremental",
                                 basic + "/normalize", basic + "/normalize/incremental"}) {
    JsonAnswer ran = Call("POST", run);
    ASSERT_EQ(ran.status, 200) << run << " " << ran.Text();
    EXPECT_EQ(Paths(lib), (std::set<std::string>{"a.iso", "b.iso"})) << "after " << run;
    EXPECT_EQ(Paths(kBasic), std::set<std::string>{}) << "after " << run;
  }
  int status = 0;
  // A full re-index numbers the rows anew.
  EXPECT_EQ(Download(lib, testing_harness::RecordIdOf(svc_, lib, "a.iso"), &status), "a bytes");
}

// An add in place to a new repository of a file that the basic repository
// records, racing the new repository's first index, in bounded rounds:
// whichever comes first, one record names the file.
TEST_F(FileOwnerBlackboxTest, AddInPlaceRacingTheFirstIndexMakesOneRecord) {
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::string folder = "race" + std::to_string(round);
    const std::string rel = folder + "/x.iso";
    const std::string bytes = "bytes of round " + std::to_string(round);
    ASSERT_NE(AddInPlace(kBasic, rel, bytes), 0u);
    const uint64_t repo = testing_harness::CreateInternalRepo(svc_, folder, folder);
    ASSERT_NE(repo, 0u);
    JsonAnswer added =
        Call("POST", "/repos/" + std::to_string(repo) + "/repoisos", {{"path", rel}});
    EXPECT_TRUE(added.status == 201 || added.status == 409) << round << " " << added.Text();
    ASSERT_TRUE(
        svc_.WaitForOutput("CreateRepoAutoNormalize: done repo=" + std::to_string(repo) + " root=",
                           std::chrono::seconds(30)));
    const size_t naming = Paths(kBasic).count(rel) + Paths(repo).count("x.iso");
    EXPECT_EQ(naming, 1u) << "round " << round << ": records naming " << rel;
    EXPECT_EQ(testing_harness::ReadFile(Home(rel)), bytes);
  }
}

}  // namespace
