/*
 * Exercises the three repository location endpoints over HTTP against a temporary platform tree
 * built by RepoLocationTest. Each test sends requests through the served router and checks the
 * status, the exact JSON or its error text, and, where CaptureFd is used, the log lines written to
 * stderr. Table-driven cases cover the listing rules and each refusal of a path change. The
 * refusal table also reloads the registry row before and after each request to show that nothing
 * was saved, and checks the disk for databases that must not appear.
 */
#include "handlers/repos_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "fs/testing/temp_tree.h"
#include "handlers/handler_test_util.h"
#include "models/repo_info.h"
#include "models/repository.h"

namespace handlers {
namespace {

using base::testing::IsOk;

namespace fs = std::filesystem;
using testing::HttpReply;

// kLibUUID binds lib_ and must reappear in the database at its new place. kOtherUUID is written
// into "taken" so that a move there meets a different binding.
constexpr char kLibUUID[] = "0b7e8a3c-6a43-4d8e-9c1f-1d2e3f405162";
constexpr char kOtherUUID[] = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

// The temporary platform tree filled as:
//   home/    lib/ (an internal repository "lib"), lib2/, .cfg/, notes.txt,
//            escape -> a directory outside the platform tree
//   media/   usb1/isos/, usb1/.trash/, RemoteFS/, .hidden/, note.txt,
//            linkdev -> usb1 ("ext", an external repository at usb1/isos)
// and the three endpoints served.
class RepoLocationTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // lib2 is the empty target of the successful move, and .cfg, .hidden and .trash show that
    // hidden directories are listed. RemoteFS must be left out of the device list, and
    // outside_/secret is the target reached through the outward link.
    for (const std::string& d :
         {home() + "/lib2", home() + "/.cfg", media() + "/usb1/isos", media() + "/usb1/.trash",
          media() + "/RemoteFS", media() + "/.hidden", outside_ / "secret"}) {
      fs::create_directories(d);
    }
    // Plain files sit beside the directories to show that files are never listed and that a file
    // given as dir or device is refused.
    std::ofstream(home() + "/notes.txt") << "x";
    std::ofstream(media() + "/note.txt") << "x";
    // escape leads out of the platform tree. Listing through it answers "dir out of root", and
    // moving there fails with "repo root out of boundary".
    fs::create_directory_symlink(outside_.path(), home() + "/escape");
    // linkdev points at a real device, yet the options listing answers 404 for it because a device
    // is not reached through a link.
    fs::create_directory_symlink(media() + "/usb1", media() + "/linkdev");

    lib_ = platform_.AddInternalRepo("lib", "lib", kLibUUID);
    // ext_ is a registry row only, external on usb1 with root "isos" and no UUID. It makes
    // usb1/isos taken for the overlap check.
    ext_ = AddRegistryRow("ext", "isos", false, "usb1", "");

    Serve([this](web::Router& r) {
      r.Get("/repos/:id/path/external-devices", Served(ListExternalRepoDevices));
      r.Get("/repos/:id/path/options", Served(ListRepoPathOptions));
      r.Put("/repos/:id/path", Served(UpdateRepoPath));
    });
  }

  // A registry row as given, inserted into the main database (nothing on disk).
  models::Repository AddRegistryRow(const std::string& name, const std::string& root, bool internal,
                                    const std::string& device, const std::string& uuid,
                                    bool basic = false) {
    models::Repository repo;
    repo.Name = name;
    repo.RootPath = root;
    repo.IsInternal = internal;
    repo.ExternalDeviceName = device;
    repo.RepoUUID = uuid;
    repo.Basic = basic;
    // EXPECT rather than ASSERT because the helper returns a value. The returned copy is what
    // later request targets are built from.
    EXPECT_THAT(platform_.main_db().Insert(repo), IsOk());
    return repo;
  }

  // The request target "/repos/<id><rest>".
  static std::string Target(const models::Repository& repo, const std::string& rest) {
    // Example: ID 3 and "/path" give "/repos/3/path".
    return "/repos/" + std::to_string(repo.ID) + rest;
  }

  std::string media() const { return platform_.media(); }

  ::fs::testing::TempTree outside_;
  models::Repository lib_, ext_;
};

TEST_F(RepoLocationTest, ExternalDevicesAreTheDirectoriesOfTheMediaRoot) {
  HttpReply r;
  const std::string err = base::testing::CaptureFd(
      STDERR_FILENO, [&] { r = Get(Target(lib_, "/path/external-devices")); });
  ASSERT_EQ(r.status, 200) << r.raw;
  // RemoteFS, the file and the link are left out; hidden directories stay.
  EXPECT_EQ(r.raw, R"({"devices":[{"name":".hidden"},{"name":"usb1"}]})");
  EXPECT_NE(err.find("ListExternalRepoDevices: start method=GET path=/repos/" +
                     std::to_string(lib_.ID) + "/path/external-devices remote=127.0.0.1"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ListExternalRepoDevices: success id=" + std::to_string(lib_.ID) + " count=2"),
            std::string::npos)
      << err;
}

TEST_F(RepoLocationTest, ExternalDevicesErrors) {
  // No device at all: an empty list, not null.
  for (const char* name : {".hidden", "usb1"}) fs::remove_all(media() + "/" + name);
  HttpReply r = Get(Target(lib_, "/path/external-devices"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, R"({"devices":[]})");

  // With the media root itself gone the read fails with 500, and the log line carries the root and
  // the open error.
  fs::remove_all(media());
  std::string err = base::testing::CaptureFd(
      STDERR_FILENO, [&] { r = Get(Target(lib_, "/path/external-devices")); });
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "unable to read external root");
  EXPECT_NE(err.find("ListExternalRepoDevices: read root failed root=" + media() + " error=open " +
                     media() + ": no such file or directory"),
            std::string::npos)
      << err;
}

// ":id" is not trimmed and must be a decimal key on all three endpoints.
TEST_F(RepoLocationTest, IdIsTakenAsItStands) {
  const std::string id = std::to_string(lib_.ID);
  // "%20"+id reaches the handler as a key with a leading blank, "abc" is not a number, and "999"
  // names no row. All three endpoints answer 404 for each of them.
  for (const std::string& bad : std::vector<std::string>{"%20" + id, "abc", "999"}) {
    HttpReply r;
    const std::string err = base::testing::CaptureFd(STDERR_FILENO, [&] {
      r = Get("/repos/" + bad + "/path/external-devices");
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body["error"], "repo not found");
      r = Get("/repos/" + bad + "/path/options?internal=1");
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body["error"], "repo not found");
      r = Put("/repos/" + bad + "/path", R"({"root_path":"lib2"})");
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body["error"], "repo not found");
    });
    // The capture spans all three requests, but only the PUT handler's log line is checked.
    EXPECT_NE(err.find("UpdateRepoPath: repo not found id="), std::string::npos) << err;
  }
}

TEST_F(RepoLocationTest, PathOptionsCases) {
  struct Case {
    std::string name;
    const models::Repository* repo;
    std::string query;
    int status;
    std::string error = {};  // for errors
    std::string dir = {};    // for successes
    std::vector<std::string> entries = {};
    bool internal = false;
    std::string device = {};
  };
  // In "stored flag internal" no query is sent, so lib_'s stored flag applies. "capital TRUE"
  // counts as false and, with no device in the query or on lib_, fails as a missing device name.
  // "dot-dot device" passes the name check but resolves out of the media root.
  const std::vector<Case> cases = {
      {"home root", &lib_, "internal=1&dir=/", 200, "", "", {".cfg", "lib", "lib2"}, true, ""},
      {"home subdir", &lib_, "internal=true&dir=lib/./", 200, "", "lib", {}, true, ""},
      {"stored flag internal", &lib_, "", 200, "", "", {".cfg", "lib", "lib2"}, true, ""},
      {"device from query",
       &lib_,
       "internal=0&external_device_name=%20usb1%20",
       200,
       "",
       "",
       {".trash", "isos"},
       false,
       "usb1"},
      {"stored device", &ext_, "", 200, "", "", {".trash", "isos"}, false, "usb1"},
      // A device is never reached through a link: it is as good as missing.
      {"device through link", &lib_, "internal=no&external_device_name=linkdev&dir=isos", 404,
       "external device not found"},
      {"capital TRUE is false", &lib_, "internal=TRUE", 400,
       "invalid external_device_name: external_device_name required"},
      {"traversal", &lib_, "internal=1&dir=../x", 400,
       "invalid dir: path traversal is not allowed"},
      {"RemoteFS", &lib_, "internal=false&external_device_name=RemoteFS", 400,
       "invalid external_device_name: device is not selectable"},
      {"separator", &lib_, "internal=false&external_device_name=a/b", 400,
       "invalid external_device_name: path separator is not allowed"},
      {"dot-dot device", &lib_, "internal=false&external_device_name=..x", 400,
       "external device out of root"},
      {"missing device", &lib_, "internal=false&external_device_name=usb9", 404,
       "external device not found"},
      {"device is a file", &lib_, "internal=false&external_device_name=note.txt", 400,
       "external device path is not a directory"},
      {"missing dir", &lib_, "internal=1&dir=nothere", 500, "unable to read directory"},
      {"dir is a file", &lib_, "internal=1&dir=notes.txt", 500, "unable to read directory"},
      {"dir through outward link", &lib_, "internal=1&dir=escape", 400, "dir out of root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "?" is added only when a query is given, so "stored flag internal" requests the bare
    // path.
    HttpReply r = Get(Target(*c.repo, "/path/options") + (c.query.empty() ? "" : "?" + c.query));
    ASSERT_EQ(r.status, c.status) << r.raw;
    if (c.status != 200) {
      EXPECT_EQ(r.body["error"], c.error);
      continue;
    }
    EXPECT_EQ(r.body["dir"], c.dir);
    EXPECT_EQ(r.body["internal"], c.internal);
    EXPECT_EQ(r.body["external_device_name"], c.device);
    std::vector<std::string> names;
    for (const auto& e : r.body["entries"]) {
      names.push_back(e["name"]);
      EXPECT_EQ(e["isDir"], true);
      EXPECT_EQ(e["size"], 0);
    }
    EXPECT_EQ(names, c.entries);
  }
}

TEST_F(RepoLocationTest, PathOptionsReplyShapeAndLog) {
  HttpReply r;
  const std::string err = base::testing::CaptureFd(
      STDERR_FILENO, [&] { r = Get(Target(lib_, "/path/options?internal=1&dir=lib2")); });
  ASSERT_EQ(r.status, 200);
  // Exact bytes: the keys come out in this order, and an empty folder gives "entries":[] rather
  // than null.
  EXPECT_EQ(r.raw, R"({"dir":"lib2","entries":[],"external_device_name":"","internal":true})");
  EXPECT_NE(err.find("ListRepoPathOptions: success id=" + std::to_string(lib_.ID) +
                     " internal=true dir=\"lib2\" count=0"),
            std::string::npos)
      << err;

  // b is made before a, yet the reply lists a first, which shows that entries are sorted by name.
  fs::create_directories(home() + "/lib2/b");
  fs::create_directories(home() + "/lib2/a");
  r = Get(Target(lib_, "/path/options?internal=1&dir=lib2"));
  EXPECT_EQ(r.raw,
            R"({"dir":"lib2","entries":[{"name":"a","isDir":true,"size":0},)"
            R"({"name":"b","isDir":true,"size":0}],"external_device_name":"","internal":true})");
}

TEST_F(RepoLocationTest, UpdatePathMovesTheRepository) {
  HttpReply r;
  const std::string err = base::testing::CaptureFd(STDERR_FILENO, [&] {
    // lib_ is internal and is_internal is absent, so the flag stays true and the sent device name
    // is dropped. The padded root normalizes to "lib2".
    r = Put(Target(lib_, "/path"), R"({"root_path":" /lib2/ ","external_device_name":"usb1"})");
  });
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["root_path"], "lib2");
  EXPECT_EQ(r.body["is_internal"], true);
  EXPECT_EQ(r.body["external_device_name"], "");
  EXPECT_EQ(r.body["repo_uuid"], kLibUUID);
  const models::Repository stored = platform_.Reload(lib_.ID);
  EXPECT_EQ(stored.RootPath, "lib2");
  EXPECT_EQ(stored.ExternalDeviceName, "");
  // The new place has its own database now, bound to the repository.
  auto db = orm::DB::Open(home() + "/lib2/repo.db");
  ASSERT_THAT(db, IsOk());
  auto info = (*db)->FindByKey<models::RepoInfo>(1);
  ASSERT_THAT(info, IsOk()) << info.status().message();
  EXPECT_EQ(info->RepoUUID, kLibUUID);
  (*db)->Close();
  // The success log shows the old and new values of all three location fields.
  EXPECT_NE(err.find("UpdateRepoPath: success id=" + std::to_string(lib_.ID) +
                     " path \"lib\"->\"lib2\" internal true->true extDevice \"\"->\"\""),
            std::string::npos)
      << err;
}

TEST_F(RepoLocationTest, UpdatePathToAnExternalDevice) {
  // Not onto "usb1/isos": that is the root of "ext", which no second
  // repository may share.
  HttpReply r = Put(Target(lib_, "/path"),
                    R"({"root_path":"isos","is_internal":false,"external_device_name":" usb1 "})");
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(r.body["error"], "repo root overlaps another repository");
  // A fresh folder on the same device succeeds: the device name is trimmed and a repo.db appears
  // there.
  fs::create_directories(media() + "/usb1/more");
  r = Put(Target(lib_, "/path"),
          R"({"root_path":"more","is_internal":false,"external_device_name":" usb1 "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["is_internal"], false);
  EXPECT_EQ(r.body["external_device_name"], "usb1");
  EXPECT_TRUE(fs::exists(media() + "/usb1/more/repo.db"));

  // An external repository with only a root path still needs its device.
  r = Put(Target(ext_, "/path"), R"({"root_path":"/"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "invalid external_device_name: external_device_name required");
}

// Every refused change leaves the registry row exactly as it was.
TEST_F(RepoLocationTest, UpdatePathRefusals) {
  // Another repository's database at a place the change aims at.
  fs::create_directories(home() + "/taken");
  {
    auto db = orm::DB::Open(home() + "/taken/repo.db");
    ASSERT_THAT(db, IsOk());
    ASSERT_THAT((*db)->AutoMigrate<models::RepoInfo>(), IsOk());
    models::RepoInfo info;
    info.ID = 1;
    info.RepoUUID = kOtherUUID;
    info.Name = "other";
    info.AddButton = true;
    info.SchemaVersion = 1;
    ASSERT_THAT((*db)->Insert(info), IsOk());
    (*db)->Close();
  }
  // A basic row rooted at the absolute home root. Its moves must stay within that root, and a
  // relative root is refused outright.
  const models::Repository basic = AddRegistryRow("基础仓库", home(), true, "", "", /*basic=*/true);

  struct Case {
    std::string name;
    const models::Repository* repo;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", &lib_, "{", 400, "invalid request"},
      {"no body", &lib_, "", 400, "invalid request"},
      {"wrong type", &lib_, R"({"root_path":5})", 400, "invalid request"},
      {"empty root", &lib_, R"({"root_path":""})", 400,
       "invalid root_path: root_path required, use '/' for storage root"},
      {"traversal", &lib_, R"({"root_path":"../x"})", 400,
       "invalid root_path: path traversal is not allowed"},
      {"bad device", &lib_,
       R"({"root_path":"x","is_internal":false,"external_device_name":"RemoteFS"})", 400,
       "invalid external_device_name: device is not selectable"},
      {"missing target", &lib_, R"({"root_path":"nothere"})", 500,
       "sync repo metadata failed: open repo db failed: repo root not found"},
      {"missing device", &lib_,
       R"({"root_path":"x","is_internal":false,"external_device_name":"usb9"})", 500,
       "sync repo metadata failed: open repo db failed: repo root not found"},
      {"outward link", &lib_, R"({"root_path":"escape/secret"})", 500,
       "sync repo metadata failed: open repo db failed: repo root out of boundary"},
      {"bound elsewhere", &lib_, R"({"root_path":"taken"})", 500,
       "sync repo metadata failed: repo_uuid conflict global=\"" + std::string(kLibUUID) +
           "\" repo_db=\"" + kOtherUUID + "\""},
      {"basic to storage root", &basic, R"({"root_path":"/"})", 400,
       "basic repository root must stay within the home root: basic repo root out of boundary"},
      {"basic to relative root", &basic, R"({"root_path":"lib"})", 400,
       "basic repository root must stay within the home root: basic repo root_path must be "
       "absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's row is reloaded before and after the request. An unchanged UpdatedAt shows that
    // no save ran.
    const models::Repository before = platform_.Reload(c.repo->ID);
    HttpReply r = Put(Target(*c.repo, "/path"), c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    // Guarded with is_object, so a reply that is not a JSON object is compared as an empty error
    // text.
    const std::string error = r.body.is_object() ? r.body.value("error", "") : "";
    EXPECT_EQ(error, c.error);
    const models::Repository after = platform_.Reload(c.repo->ID);
    EXPECT_EQ(after.RootPath, before.RootPath);
    EXPECT_EQ(after.IsInternal, before.IsInternal);
    EXPECT_EQ(after.ExternalDeviceName, before.ExternalDeviceName);
    EXPECT_EQ(after.RepoUUID, before.RepoUUID);
    EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  }
  // Refused moves create no folder at a missing target and no database beyond the outward link.
  EXPECT_FALSE(fs::exists(home() + "/nothere"));
  EXPECT_FALSE(fs::exists(outside_ / "secret/repo.db"));

  // The other repository's metadata row was not touched by the refused check.
  auto db = orm::DB::Open(home() + "/taken/repo.db");
  ASSERT_THAT(db, IsOk());
  auto info = (*db)->FindByKey<models::RepoInfo>(1);
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->RepoUUID, kOtherUUID);
  EXPECT_TRUE(info->AddButton);
  EXPECT_EQ(info->SchemaVersion, 1);
  (*db)->Close();
}

}  // namespace
}  // namespace handlers
