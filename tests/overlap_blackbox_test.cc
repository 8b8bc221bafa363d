// Repositories that never overlap, external devices that are never links,
// and plain answers for file faults, through the running service: a scan or
// an add of one repository never catalogues another repository's file, a
// registration over another repository's folder is refused, a device that
// is a symbolic link is the missing device it leads to nothing through, and
// a FIFO, an over-long name, a link loop or a file that another request took
// first is answered as what it is, never as a 500.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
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

using testing_harness::ServiceProcess;
using testing_harness::TempDir;
namespace stdfs = std::filesystem;

using Reply = testing_harness::JsonAnswer;

class OverlapBlackboxTest : public ::testing::Test {
 protected:
  void Start() {
    svc_.Start({.args = {"-db", svc_.DBPath()}, .env = {}});
    ASSERT_TRUE(svc_.Running()) << svc_.Stderr();
  }
  void Stop() {
    svc_.Kill(SIGTERM);
    svc_.Wait();
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client client("127.0.0.1", svc_.port());
    client.set_read_timeout(60);
    httplib::Result res = method == "GET"      ? client.Get(path)
                          : method == "PUT"    ? client.Put(path, body, "application/json")
                          : method == "DELETE" ? client.Delete(path, body, "application/json")
                                               : client.Post(path, body, "application/json");
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }

  // Registers an internal repository of type "none" and waits for its first
  // index to end.
  uint64_t CreateRepo(const std::string& root) {
    const uint64_t id = testing_harness::CreateInternalRepo(svc_, root, root);
    EXPECT_TRUE(
        svc_.WaitForOutput("CreateRepoAutoNormalize: done repo=" + std::to_string(id) + " root=",
                           std::chrono::seconds(30)));
    return id;
  }

  // Adds the file at `rel` (below the home root) to the repository.
  Reply Add(uint64_t repo, const std::string& rel) {
    return Call("POST", Repo(repo) + "/repoisos", nlohmann::json({{"path", rel}}).dump());
  }

  std::set<std::string> ListedPaths(uint64_t repo) {
    std::set<std::string> out;
    nlohmann::json list = testing_harness::ListRecords(svc_, repo);
    EXPECT_TRUE(list.is_array()) << list.dump();
    if (!list.is_array()) return out;
    for (const auto& r : list) out.insert(r["path"].get<std::string>());
    return out;
  }

  static std::string Repo(uint64_t id) { return "/repos/" + std::to_string(id); }
  static std::string Record(uint64_t repo, uint64_t iso) {
    return Repo(repo) + "/repoisos/" + std::to_string(iso);
  }
  std::string Home(const std::string& rel = "") const {
    return rel.empty() ? svc_.HomeRoot() : svc_.HomeRoot() + "/" + rel;
  }

  TempDir tmp_;
  ServiceProcess svc_{tmp_.path()};
};

std::string Error(const std::string& text) { return nlohmann::json({{"error", text}}).dump(); }
// The legacy download's refusals name the full path, too.
std::string ErrorAt(const std::string& text, const std::string& path) {
  return nlohmann::json({{"error", text}, {"path", path}}).dump();
}

TEST_F(OverlapBlackboxTest, ScansAndAddsNeverCatalogueAnotherRepositorysFile) {
  testing_harness::WritePatternFile(Home("lib/a.iso"), 4096, 1);
  Start();
  const uint64_t ra = CreateRepo("ra");
  testing_harness::WritePatternFile(Home("ra/manual_added/only.iso"), 4096, 2);
  const std::string only_md5 = testing_harness::MD5OfFile(Home("ra/manual_added/only.iso"));
  Reply added = Add(ra, "ra/manual_added/only.iso");
  ASSERT_EQ(added.status, 201) << added.body.dump();
  EXPECT_EQ(added.body["copied"], false);

  // Neither re-index of the basic repository over the home root takes the
  // file of the repository nested in it.
  for (const char* run : {"/normalize/incremental", "/normalize"}) {
    Reply reindexed = Call("POST", Repo(1) + run);
    ASSERT_EQ(reindexed.status, 200) << run << " " << reindexed.body.dump();
    const std::set<std::string> paths = ListedPaths(1);
    EXPECT_TRUE(paths.count("lib/a.iso")) << run;
    for (const std::string& p : paths) EXPECT_NE(p.rfind("ra/", 0), 0u) << run << " took " << p;
  }

  // An add to the basic repository of that file copies it: the nested
  // repository's record and file stay as they were.
  Reply copied = Add(1, "ra/manual_added/only.iso");
  ASSERT_EQ(copied.status, 201) << copied.body.dump();
  EXPECT_EQ(copied.body["copied"], true);
  EXPECT_EQ(copied.body["repo_iso"]["path"], "manual_added/only.iso");
  EXPECT_EQ(testing_harness::MD5OfFile(Home("ra/manual_added/only.iso")), only_md5);
  EXPECT_EQ(testing_harness::MD5OfFile(Home("manual_added/only.iso")), only_md5);
  const uint64_t ra_record = added.body["repo_iso"]["id"];
  httplib::Client client("127.0.0.1", svc_.port());
  auto download = client.Get(Record(ra, ra_record) + "/download");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
}

// A folder of one repository that is a link into another's tree leads out of
// the first one's: an add of a file reached through it copies the file into
// "manual_added" and leaves it, the other repository's, where it is, named by
// no record of the first.
TEST_F(OverlapBlackboxTest, AnAddThroughALinkIntoAnotherRepositoryCopiesTheFile) {
  Start();
  const uint64_t ra = CreateRepo("ra");
  const uint64_t rb = CreateRepo("rb");
  testing_harness::MakeDirs(Home("rb/d0"));
  ASSERT_EQ(::symlink(Home("rb/d0").c_str(), Home("ra/d1").c_str()), 0);
  testing_harness::WritePatternFile(Home("ra/d1/x.iso"), 4096, 3);
  const std::string md5 = testing_harness::MD5OfFile(Home("rb/d0/x.iso"));

  Reply added = Add(ra, "ra/d1/x.iso");
  ASSERT_EQ(added.status, 201) << added.body.dump();
  EXPECT_EQ(added.body["copied"], true);
  EXPECT_EQ(added.body["repo_iso"]["path"], "manual_added/x.iso");
  EXPECT_EQ(testing_harness::MD5OfFile(Home("rb/d0/x.iso")), md5);
  EXPECT_EQ(testing_harness::MD5OfFile(Home("ra/manual_added/x.iso")), md5);
  EXPECT_EQ(ListedPaths(ra), std::set<std::string>{"manual_added/x.iso"});
  EXPECT_TRUE(ListedPaths(rb).empty());
}

TEST_F(OverlapBlackboxTest, RootsThatOverlapAnotherRepositoryAreRefused) {
  Start();
  const uint64_t ra = CreateRepo("ra");
  struct Case {
    const char* label;
    nlohmann::json body;
    int status;
    std::string reply;  // empty: only the status is checked
  };
  const std::string overlap = Error("repo root overlaps another repository");
  const std::vector<Case> cases = {
      {"same folder", {{"root_path", "ra"}, {"db_filename", "twin.db"}}, 409, overlap},
      {"inside", {{"root_path", "ra/inner"}}, 409, overlap},
      {"around (the home root)", {{"root_path", "/"}}, 409, overlap},
      {"database named like an image",
       {{"root_path", "rc"}, {"db_filename", "Catalogue.ISO"}},
       400,
       Error("db_filename must not end in .iso")},
      {"a neighbour whose name starts alike", {{"root_path", "rab"}}, 200, ""},
  };
  for (const Case& c : cases) {
    nlohmann::json body = c.body;
    body["name"] = c.label;
    body["repo_type"] = "none";
    Reply r = Call("POST", "/repos", body.dump());
    EXPECT_EQ(r.status, c.status) << c.label << " " << r.body.dump();
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body.dump(), c.reply) << c.label;
    }
  }
  EXPECT_FALSE(testing_harness::Exists(Home("rc"))) << "a refused registration made its root";
  EXPECT_FALSE(testing_harness::Exists(Home("ra/inner")));

  // Moving a repository into another one's folder is refused, and the row stays.
  nlohmann::json repos = Call("GET", "/repos").body;
  uint64_t rab = 0;
  for (const auto& r : repos) {
    if (r["root_path"] == "rab") {
      rab = r["id"];
    }
  }
  ASSERT_NE(rab, 0u) << repos.dump();
  Reply moved = Call("PUT", Repo(rab) + "/path", R"({"root_path":"ra"})");
  EXPECT_EQ(moved.status, 409) << moved.body.dump();
  EXPECT_EQ(moved.body.dump(), overlap);
  for (const auto& r : Call("GET", "/repos").body) {
    if (r["id"] == rab) {
      EXPECT_EQ(r["root_path"], "rab");
    }
  }

  // Registrations of one new folder at the same moment: one wins, the others
  // meet its root.
  constexpr int kRacers = 8;
  std::vector<Reply> raced(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      raced[i] = Call("POST", "/repos",
                      nlohmann::json({{"name", "dup" + std::to_string(i)},
                                      {"root_path", i % 2 ? "dup" : "dup/"},
                                      {"repo_type", "none"}})
                          .dump());
    });
  }
  for (std::thread& t : racers) t.join();
  int won = 0;
  for (const Reply& r : raced) {
    if (r.status == 200) {
      ++won;
    } else {
      EXPECT_EQ(r.status, 409) << r.body.dump();
      EXPECT_EQ(r.body.dump(), overlap);
    }
  }
  EXPECT_EQ(won, 1);

  // A registry that already overlaps keeps working, is named by the start-up
  // audit, and the outer repository's scan leaves the inner tree out.
  Stop();
  testing_harness::WritePatternFile(Home("ra/old/o.iso"), 4096, 3);
  testing_harness::ExecSQL(
      svc_.DBPath(),
      "INSERT INTO repositories (id, repo_uuid, name, basic, root_path, db_file, is_internal,"
      " external_device_name, created_at, updated_at) VALUES (50, '', 'old', 0, 'ra/old',"
      " 'repo.db', 1, '', '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00')");
  Start();
  const std::string line =
      "RepositoryBindingAudit: overlapping roots repo id=" + std::to_string(ra) + " root=\"" +
      Home("ra") + "\" around repo id=50 root=\"" + Home("ra/old") + "\"";
  EXPECT_TRUE(svc_.WaitForOutput(line, std::chrono::seconds(10))) << svc_.Stdout();
  ASSERT_EQ(Call("POST", Repo(ra) + "/normalize").status, 200);
  EXPECT_EQ(ListedPaths(ra).count("old/o.iso"), 0u);
  ASSERT_EQ(Call("POST", Repo(50) + "/normalize").status, 200);
  EXPECT_EQ(ListedPaths(50), std::set<std::string>{"o.iso"});
}

// Every file below `dir`, links not followed.
std::set<std::string> TreeOf(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

TEST_F(OverlapBlackboxTest, LinkedDeviceAnswersAsTheMissingDevice) {
  TempDir outside;
  testing_harness::WritePatternFile(outside.path() + "/secrets/s.iso", 4096, 4);
  testing_harness::MakeDirs(svc_.MediaRoot() + "/usb1/lib");
  ASSERT_EQ(::symlink(outside.path().c_str(), (svc_.MediaRoot() + "/usbX").c_str()), 0);
  const std::set<std::string> outside_before = TreeOf(outside.path());
  Start();

  nlohmann::json devices = Call("GET", "/repos/1/path/external-devices").body;
  EXPECT_EQ(devices.dump(), R"({"devices":[{"name":"usb1"}]})");

  // What a linked device gets is what a device that is not there gets.
  auto same_as_missing = [&](const std::string& method, const std::string& path_of_device,
                             const std::string& body_of_device) {
    auto with = [](std::string text, const std::string& device) {
      for (size_t at; (at = text.find("@DEV@")) != std::string::npos;) {
        text.replace(at, 5, device);
      }
      return text;
    };
    Reply linked = Call(method, with(path_of_device, "usbX"), with(body_of_device, "usbX"));
    Reply missing = Call(method, with(path_of_device, "nodev"), with(body_of_device, "nodev"));
    EXPECT_EQ(linked.status, missing.status) << path_of_device << " " << linked.body.dump();
    EXPECT_EQ(linked.body.dump(), missing.body.dump()) << path_of_device;
    EXPECT_GE(linked.status, 400) << path_of_device;
    return linked;
  };
  Reply options = same_as_missing(
      "GET", "/repos/1/path/options?internal=false&external_device_name=@DEV@&dir=secrets", "");
  EXPECT_EQ(options.body.dump(), Error("external device not found"));
  same_as_missing("POST", "/repos",
                  R"({"name":"s","root_path":"secrets","is_internal":false,)"
                  R"("external_device_name":"@DEV@","repo_type":"none"})");
  same_as_missing("POST", "/repos",
                  R"({"name":"n","root_path":"made","is_internal":false,)"
                  R"("external_device_name":"@DEV@","repo_type":"none"})");
  Reply on_usb1 = Call("POST", "/repos",
                       R"({"name":"u","root_path":"lib","is_internal":false,)"
                       R"("external_device_name":"usb1","repo_type":"none"})");
  ASSERT_EQ(on_usb1.status, 200) << on_usb1.body.dump();
  const uint64_t u = on_usb1.body["id"];
  same_as_missing("PUT", Repo(u) + "/path",
                  R"({"root_path":"secrets","is_internal":false,"external_device_name":"@DEV@"})");

  // A registry row already naming the linked device: nothing is served,
  // indexed, read or written through it, not even a repository database
  // lying behind the link.
  Stop();
  stdfs::copy_file(svc_.MediaRoot() + "/usb1/lib/repo.db", outside.path() + "/secrets/repo.db");
  const std::set<std::string> outside_with_db = TreeOf(outside.path());
  testing_harness::ExecSQL(
      svc_.DBPath(),
      "INSERT INTO repositories (id, repo_uuid, name, basic, root_path, db_file, is_internal,"
      " external_device_name, created_at, updated_at) VALUES (60, '', 'linked', 0, 'secrets',"
      " 'repo.db', 0, 'usbX', '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00'),"
      " (61, '', 'gone', 0, 'secrets', 'repo.db', 0, 'nodev', '2024-01-02 03:04:05+00:00',"
      " '2024-01-02 03:04:05+00:00')");
  Start();
  for (const std::string& route : {std::string("/repoisos"), std::string("/repo-info")}) {
    Reply linked = Call("GET", Repo(60) + route);
    Reply missing = Call("GET", Repo(61) + route);
    EXPECT_EQ(linked.status, missing.status) << route << " " << linked.body.dump();
    EXPECT_EQ(linked.body.dump(), missing.body.dump()) << route;
  }
  EXPECT_NE(Call("POST", Repo(60) + "/normalize").status, 200);
  EXPECT_NE(Call("POST", Repo(60) + "/repoisos", R"({"path":"lib/none.iso"})").status, 201);
  for (const auto& r : Call("GET", "/repos").body) {
    if (r["id"] == 60) {
      EXPECT_EQ(r["repo_uuid"], "") << "the listing read the database behind the link";
    }
  }
  EXPECT_EQ(TreeOf(outside.path()), outside_with_db) << "something was written through the link";
  EXPECT_EQ(outside_with_db.size(), outside_before.size() + 1);
}

TEST_F(OverlapBlackboxTest, FileFaultsAnswerWhatTheyAre) {
  Start();
  const uint64_t lib = CreateRepo("lib");
  const uint64_t other = CreateRepo("other");
  testing_harness::WritePatternFile(Home("lib/g.iso"), 4096, 5);
  testing_harness::WritePatternFile(Home("lib/h.iso"), 4096, 6);
  Reply g = Add(lib, "lib/g.iso");
  Reply h = Add(lib, "lib/h.iso");
  ASSERT_EQ(g.status, 201) << g.body.dump();
  ASSERT_EQ(h.status, 201) << h.body.dump();
  const uint64_t g_id = g.body["repo_iso"]["id"];
  const uint64_t h_id = h.body["repo_iso"]["id"];
  // A record whose file is a symbolic link (to h.iso, beside it): moved or
  // renamed as the link, it would name another file from its new folder.
  ASSERT_EQ(::symlink("h.iso", Home("lib/l.iso").c_str()), 0);
  Reply l = Add(lib, "lib/l.iso");
  ASSERT_EQ(l.status, 201) << l.body.dump();
  EXPECT_EQ(l.body["copied"], false);
  const uint64_t l_id = l.body["repo_iso"]["id"];
  // A record whose file becomes a link to itself.
  testing_harness::WritePatternFile(Home("lib/k.iso"), 4096, 7);
  Reply k = Add(lib, "lib/k.iso");
  ASSERT_EQ(k.status, 201) << k.body.dump();
  const uint64_t k_id = k.body["repo_iso"]["id"];
  const std::string k_path = k.body["repo_iso"]["path"];
  ASSERT_EQ(::unlink(Home("lib/k.iso").c_str()), 0);
  ASSERT_EQ(::symlink("k.iso", Home("lib/k.iso").c_str()), 0);
  // The record's file becomes a FIFO, and others appear as sources.
  ASSERT_EQ(::unlink(Home("lib/g.iso").c_str()), 0);
  ASSERT_EQ(::mkfifo(Home("lib/g.iso").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(Home("lib/f.iso").c_str(), 0644), 0);
  testing_harness::MakeDirs(Home("lib/d.iso"));
  ASSERT_EQ(::symlink("loop.iso", Home("lib/loop.iso").c_str()), 0);
  ASSERT_EQ(::mknod(Home("lib/s.iso").c_str(), S_IFSOCK | 0644, 0), 0);
  ASSERT_EQ(::mknod(Home("lib/n.iso").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);  // /dev/null
  const std::string long_name(300, 'n');

  struct Case {
    const char* label;
    std::string method, path, body;
    int status;
    std::string reply;
  };
  const std::string not_regular = Error("source path is not a regular file");
  const std::vector<Case> cases = {
      {"add a FIFO", "POST", Repo(lib) + "/repoisos", R"({"path":"lib/f.iso"})", 400, not_regular},
      {"add a directory (as before)", "POST", Repo(lib) + "/repoisos", R"({"path":"lib/d.iso"})",
       400, Error("source path is a directory")},
      {"add an over-long name", "POST", Repo(lib) + "/repoisos",
       nlohmann::json({{"path", "lib/" + long_name + ".iso"}}).dump(), 400,
       Error("file name too long")},
      {"add a link loop", "POST", Repo(lib) + "/repoisos", R"({"path":"lib/loop.iso"})", 400,
       Error("too many levels of symbolic links")},
      {"download a FIFO", "GET", Record(lib, g_id) + "/download", "", 400,
       Error("path is not a regular file")},
      {"legacy download of a FIFO", "GET", "/download?path=lib/f.iso", "", 400,
       ErrorAt("path is not a regular file", Home("lib/f.iso"))},
      {"legacy download of a socket", "GET", "/download?path=lib/s.iso", "", 400,
       ErrorAt("path is not a regular file", Home("lib/s.iso"))},
      {"legacy download of a device", "GET", "/download?path=lib/n.iso", "", 400,
       ErrorAt("path is not a regular file", Home("lib/n.iso"))},
      {"legacy download of a directory (as before)", "GET", "/download?path=lib/d.iso", "", 400,
       ErrorAt("path is a directory", Home("lib/d.iso"))},
      {"manual edit of a FIFO", "POST", Record(lib, g_id) + "/manual-edit",
       R"({"target_type":"others","name_mode":"manual","manual_name":"z.iso"})", 400, not_regular},
      {"move a FIFO", "POST", Record(lib, g_id) + "/move",
       nlohmann::json({{"target_repo_id", other}}).dump(), 400, not_regular},
      {"move a link", "POST", Record(lib, l_id) + "/move",
       nlohmann::json({{"target_repo_id", other}}).dump(), 400, not_regular},
      {"manual edit of a link", "POST", Record(lib, l_id) + "/manual-edit",
       R"({"target_type":"others","name_mode":"manual","manual_name":"y.iso"})", 400, not_regular},
      {"manual edit to an over-long name", "POST", Record(lib, h_id) + "/manual-edit",
       nlohmann::json({{"target_type", "others"},
                       {"name_mode", "manual"},
                       {"manual_name", long_name + ".iso"}})
           .dump(),
       400, Error("file name too long")},
      // The download flags it missing; the delete switch of the repository
      // is off, so only a missing record may go: it goes as one whose file
      // is missing, the link left as it is.
      {"download a link loop", "GET", Record(lib, k_id) + "/download", "", 404,
       Error("file not found")},
      {"delete a link loop with its file", "DELETE", Record(lib, k_id), R"({"delete_file":true})",
       200,
       nlohmann::json({{"message", "repo iso deleted"},
                       {"repo_id", lib},
                       {"iso_id", k_id},
                       {"path", k_path},
                       {"record_deleted", true},
                       {"delete_file", true},
                       {"file_existed", false},
                       {"file_deleted", false},
                       {"file_missing", true}})
           .dump()},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << " " << r.body.dump();
    EXPECT_EQ(r.body.dump(), c.reply) << c.label;
  }
  Reply refreshed = Call("POST", Record(lib, g_id) + "/refresh");
  EXPECT_EQ(refreshed.status, 200) << refreshed.body.dump();
  EXPECT_EQ(refreshed.body["message"], "path is not a regular file; record can be deleted");
  EXPECT_EQ(refreshed.body["can_delete"], true);
  // Nothing was renamed, moved or opened: the FIFO and h.iso are where they were.
  struct stat st;
  ASSERT_EQ(::lstat(Home("lib/g.iso").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(testing_harness::Exists(Home("lib/h.iso")));
  char link[64] = {};
  ASSERT_EQ(::readlink(Home("lib/l.iso").c_str(), link, sizeof(link) - 1), 5);
  EXPECT_STREQ(link, "h.iso");
  ASSERT_EQ(::lstat(Home("lib/k.iso").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(testing_harness::Exists(Home("lib/y.iso")));
  EXPECT_FALSE(testing_harness::Exists(Home("other/lib/l.iso")));
  EXPECT_FALSE(testing_harness::Exists(Home("other/l.iso")));
}

// Two requests on one record at the same moment: the one that comes second
// answers the route's 404 or 409 (or the manual edit's 400 for a file that is
// not there), never a 500 with a system error.
TEST_F(OverlapBlackboxTest, TheLoserOfTwoRequestsOnOneFileIsToldPlainly) {
  Start();
  // The basic repository: its delete switch is on.
  const uint64_t lib = 1;
  const uint64_t other = CreateRepo("other");
  constexpr int kRounds = 30;
  std::map<int, int> statuses;
  std::vector<std::string> faults;
  for (int round = 0; round < kRounds; ++round) {
    const std::string rel = "lib/r" + std::to_string(round) + ".iso";
    testing_harness::WritePatternFile(Home(rel), 64 << 10, 100 + round);
    Reply added = Add(lib, rel);
    ASSERT_EQ(added.status, 201) << added.body.dump();
    const uint64_t id = added.body["repo_iso"]["id"];
    // Delete with the file against a move, or against a rename, by turns.
    const bool against_move = round % 2 == 0;
    Reply deleted, contender;
    std::thread first(
        [&] { deleted = Call("DELETE", Record(lib, id), R"({"delete_file":true})"); });
    std::thread second([&] {
      contender = against_move
                      ? Call("POST", Record(lib, id) + "/move",
                             nlohmann::json({{"target_repo_id", other}}).dump())
                      : Call("POST", Record(lib, id) + "/manual-edit",
                             nlohmann::json({{"target_type", "others"},
                                             {"name_mode", "manual"},
                                             {"manual_name", "n" + std::to_string(round) + ".iso"}})
                                 .dump());
    });
    first.join();
    second.join();
    // The manual edit's own answer for a record whose file is not there
    // is its 400 "source file not found".
    const std::string edit_missing = Error("source file not found");
    for (const Reply* r : {&deleted, &contender}) {
      ++statuses[r->status];
      const bool plain =
          r->status == 200 || r->status == 404 || r->status == 409 ||
          (r == &contender && !against_move && r->status == 400 && r->body.dump() == edit_missing);
      if (!plain) faults.push_back(std::to_string(r->status) + " " + r->body.dump());
    }
  }
  std::string seen;
  for (const auto& [status, count] : statuses) {
    seen += std::to_string(status) + "x" + std::to_string(count) + " ";
  }
  std::cerr << "answers over " << kRounds << " rounds: " << seen << "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
}

}  // namespace
