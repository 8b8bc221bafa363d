/*
 * Exercises the repository registry endpoints (list, create, update, delete) over a test server on
 * a temporary platform. Logged wraps a request, captures standard error and waits for the global
 * tracker's background jobs. The tests therefore see the reply together with every log line,
 * including those of indexing and auto-normalizing a new repository. Create runs a table of cases
 * that share one platform, each in its own directory. Other tests cover indexing, a record added
 * while the catalogue is held, renames through the metadata row, the basic flag, and deletion that
 * leaves the database to be taken over again.
 */
#include "handlers/repos.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/quote.h"
#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "base/tracker.h"
#include "handlers/handler_test_util.h"
#include "handlers/testing/http_reply.h"
#include "json/json.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "records/catalogue_lock.h"
#include "records/testing/held_catalogue.h"
#include "repository/basic_repository.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"
#include "web/test_server.h"

namespace handlers {
namespace {

using base::testing::IsOk;

namespace fs = std::filesystem;
using repository::testing::TempPlatform;

using Reply = testing::HttpReply;

// Parent directories are made first; the stream is a temporary, so the text is flushed and the
// file closed at the end of the statement.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Waits up to 60 seconds for every job known to the global tracker; it returns false on timeout,
// so callers fail the test instead of hanging.
bool WaitForWorkers() { return base::Tracker::Global().WaitIdle(std::chrono::seconds(60)); }

class RepoRegistryTest : public ::testing::Test {
 public:
  // Members are built in declaration order: services_ exists before server_'s routes capture it,
  // and server_ exists before client_ asks for its port.
  RepoRegistryTest()
      : server_([this](web::Router& r) {
          r.Get("/repos", Served(GetRepos, services_));
          r.Post("/repos", Served(CreateRepo, services_));
          r.Put("/repos/:id", Served(UpdateRepo, services_));
          r.Delete("/repos/:id", Served(DeleteRepo, services_));
        }),
        client_("127.0.0.1", server_.port()) {}
  // Background jobs are awaited before the server stops; platform_, declared first, is destroyed
  // after both.
  ~RepoRegistryTest() override {
    EXPECT_TRUE(WaitForWorkers());
    server_.StopAndWait();
  }

  // Any method other than GET, POST or PUT is sent as DELETE; bodies go as application/json.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Result res = method == "GET"    ? client_.Get(path)
                          : method == "POST" ? client_.Post(path, body, "application/json")
                          : method == "PUT"  ? client_.Put(path, body, "application/json")
                                             : client_.Delete(path);
    return testing::ToHttpReply(res);
  }

  // What `body` wrote to standard error (the time prefix cut off), running
  // every background worker it started to its end.
  std::vector<std::string> Logged(const std::function<void()>& body) {
    std::vector<std::string> out;
    // The wait is inside the capture, so lines that background jobs write after the reply are
    // included.
    const std::string text = base::testing::CaptureFd(STDERR_FILENO, [&] {
      body();
      EXPECT_TRUE(WaitForWorkers());
    });
    for (const std::string& line : base::testing::SplitLines(text)) {
      // Drops the first 20 characters, the time prefix; shorter lines are kept whole.
      out.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return out;
  }

  // The index of the first line that starts with `prefix`; lines.size() when none does.
  static size_t LineIndex(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t i = 0;
    while (i < lines.size() && lines[i].rfind(prefix, 0) != 0) ++i;
    return i;
  }

  static bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
    return LineIndex(lines, prefix) < lines.size();
  }

  models::RepoInfo StoredInfo(uint64_t id) {
    // Reloads the registry row on every call, so the opening follows the row as it is now; a
    // failure is recorded with ADD_FAILURE and an empty RepoInfo lets the test go on.
    auto opened = repository::openRepoScopedDB(platform_.registry(), platform_.Reload(id));
    if (!opened.ok()) {
      ADD_FAILURE() << opened.status().message();
      return {};
    }
    auto info = repository::loadRepoInfoSingleton(*opened->db);
    // Both an error and an absent row count as "no metadata row".
    if (!info.ok() || !info->has_value()) {
      ADD_FAILURE() << "no metadata row";
      return {};
    }
    return **info;
  }

  std::vector<models::RepoISO> Catalogue(uint64_t id) {
    auto opened = repository::openRepoScopedDB(platform_.registry(), platform_.Reload(id));
    if (!opened.ok()) {
      ADD_FAILURE() << opened.status().message();
      return {};
    }
    // Sorted by path so tests can index records in a fixed order.
    auto rows = opened->db->Find<models::RepoISO>("", {}, "path ASC");
    return rows.ok() ? *rows : std::vector<models::RepoISO>{};
  }

  int64_t RegistrySize() { return platform_.main_db().Count<models::Repository>().value(); }

  // A repository database at `dir` (below the home root) as an earlier
  // registration left it: metadata row, switches, binding and one record.
  void SeedRepoDB(const std::string& dir, const std::string& uuid) {
    fs::create_directories(platform_.home() + "/" + dir);
    auto db = orm::DB::Open(platform_.home() + "/" + dir + "/repo.db");
    ASSERT_THAT(db, IsOk());
    ASSERT_THAT((*db)->AutoMigrate<models::RepoInfo>(), IsOk());
    ASSERT_THAT((*db)->AutoMigrate<models::RepoISO>(), IsOk());
    // The values differ from what a fresh registration writes (AutoNormalize off, ShowMD5 on, a
    // custom rulebook in the flags, name "Stored"), so a case can tell whether the stored row was
    // kept.
    models::RepoInfo info;
    info.ID = 1;
    info.RepoUUID = uuid;
    info.Name = "Stored";
    info.ShowMD5 = true;
    info.AutoNormalize = false;
    info.SchemaVersion = 3;
    info.FlagsJSON = R"({"rulebook_name":"custom","rulebook_version":"v2"})";
    ASSERT_THAT((*db)->Insert(info), IsOk());
    models::RepoISO iso;
    iso.FileName = "kept.iso";
    iso.Path = "kept.iso";
    ASSERT_THAT((*db)->Insert(iso), IsOk());
    (*db)->Close();
  }

  TempPlatform platform_;
  Services services_ = testing::TestServices(platform_.registry_ptr());
  web::TestServer server_;
  httplib::Client client_;
};

// One create request: setup runs first and may lay out files or register earlier repositories; an
// empty want_error means success is expected, and check then inspects the stored row and the
// request's log lines.
struct CreateCase {
  const char* label;
  std::function<void(RepoRegistryTest&, TempPlatform&)> setup;
  std::string body;
  int want_status;
  std::string want_error;  // "" for success; a trailing "*" matches a prefix
  // On success: the stored row and the log lines of the request.
  std::function<void(RepoRegistryTest&, TempPlatform&, const models::Repository&,
                     const std::vector<std::string>&)>
      check;
};

// The cases share one platform: each works on a place of its own.
TEST_F(RepoRegistryTest, Create) {
  // Cases run in order on one platform, so later cases depend on earlier ones: the home-root case
  // overlaps the repositories registered before it, and the copy case copies the database made
  // under "twice".
  const std::vector<CreateCase> cases = {
      {"internal, new place, defaults", nullptr, R"({"name":"Linux","root_path":"isos/linux"})",
       200, "",
       [](RepoRegistryTest& t, TempPlatform& p, const models::Repository& row,
          const std::vector<std::string>& log) {
         EXPECT_TRUE(row.IsInternal);
         EXPECT_EQ(row.ExternalDeviceName, "");
         // Without db_filename the stored name falls back to repo.db, as the log line below
         // records.
         EXPECT_EQ(row.DBFile, "repo.db");
         EXPECT_EQ(row.RootPath, "isos/linux");
         EXPECT_FALSE(row.Basic);
         EXPECT_EQ(row.RepoUUID.size(), 36u);
         EXPECT_TRUE(fs::is_directory(p.home() + "/isos/linux"));
         EXPECT_TRUE(fs::is_regular_file(p.home() + "/isos/linux/repo.db"));
         const models::RepoInfo info = t.StoredInfo(row.ID);
         EXPECT_EQ(info.RepoUUID, row.RepoUUID);
         // No repo_type was given, and the success line below shows it resolved to os, whose
         // preset turns auto-normalizing on.
         EXPECT_TRUE(info.AutoNormalize) << "the os preset";
         EXPECT_NE(info.FlagsJSON.find("default-os-relocation"), std::string::npos);
         EXPECT_TRUE(
             HasLine(log, "CreateRepo: db_filename empty, fallback to default=\"repo.db\""));
         // The parsed-request line shows the fields as received: internal=<nil> because
         // is_internal was absent, and an empty repo_type before defaults apply.
         EXPECT_TRUE(HasLine(log,
                             "CreateRepo: request parsed name=\"Linux\" root=\"isos/linux\" "
                             "dbfile=\"\" internal=<nil> extDevice=\"\" repo_type=\"\""));
         EXPECT_TRUE(HasLine(log, "CreateRepoAutoNormalize: done repo=" + std::to_string(row.ID)));
         // The success line shows the resolved values: internal=true, repo_type="os", and
         // imported_repo_db=false for a newly made database.
         EXPECT_TRUE(HasLine(log, "CreateRepo: insert success id=" + std::to_string(row.ID) +
                                      " name=\"Linux\" root=\"isos/linux\" dbfile=\"repo.db\" "
                                      "internal=true extDevice=\"\" repo_type=\"os\" "
                                      "imported_repo_db=false"));
       }},
      // The home root holds the repositories registered above: no second
      // catalogue may cover their files.
      {"home root itself, around the repositories before it", nullptr,
       R"({"name":" Home ","root_path":"/","repo_type":" NONE ","is_internal":true})", 409,
       "repo root overlaps another repository", nullptr},
      {"type none, leading and trailing slashes", nullptr,
       R"({"name":" Home ","root_path":"/solo/","repo_type":" NONE ","is_internal":true})", 200, "",
       [](RepoRegistryTest& t, TempPlatform& p, const models::Repository& row,
          const std::vector<std::string>&) {
         // The name is trimmed and "/solo/" is stored as "solo"; " NONE " is accepted after
         // trimming, as " OS " is in the next case.
         EXPECT_EQ(row.Name, "Home");
         EXPECT_EQ(row.RootPath, "solo");
         EXPECT_TRUE(fs::is_regular_file(p.home() + "/solo/repo.db"));
         EXPECT_FALSE(t.StoredInfo(row.ID).AutoNormalize) << "the none preset";
       }},
      {"root path cleaned", nullptr,
       R"({"name":"L","root_path":" /isos/clean/ ","repo_type":" OS "})", 200, "",
       [](RepoRegistryTest& t, TempPlatform&, const models::Repository& row,
          const std::vector<std::string>&) {
         EXPECT_EQ(row.RootPath, "isos/clean");
         EXPECT_TRUE(t.StoredInfo(row.ID).AutoNormalize);
       }},
      {"db file name stored as received", nullptr,
       R"({"name":"L","root_path":"x","db_filename":"../x.db"})", 200, "",
       [](RepoRegistryTest&, TempPlatform& p, const models::Repository& row,
          const std::vector<std::string>&) {
         // The registry keeps "../x.db" as sent, while the database file is found at home/x/x.db,
         // inside the root.
         EXPECT_EQ(row.DBFile, "../x.db");
         EXPECT_TRUE(fs::is_regular_file(p.home() + "/x/x.db"));
       }},
      {"external device",
       [](RepoRegistryTest&, TempPlatform& p) { fs::create_directories(p.media() + "/USB1"); },
       R"({"name":"Ext","root_path":"iso","is_internal":false,"external_device_name":" USB1 "})",
       200, "",
       [](RepoRegistryTest&, TempPlatform& p, const models::Repository& row,
          const std::vector<std::string>&) {
         // The device directory is made under media() in setup; the trimmed name "USB1" is stored,
         // and the database lies at media/USB1/iso.
         EXPECT_FALSE(row.IsInternal);
         EXPECT_EQ(row.ExternalDeviceName, "USB1");
         EXPECT_TRUE(fs::is_regular_file(p.media() + "/USB1/iso/repo.db"));
       }},
      {"device name of an internal repository ignored", nullptr,
       R"({"name":"L","root_path":"y","external_device_name":"USB9"})", 200, "",
       [](RepoRegistryTest&, TempPlatform&, const models::Repository& row,
          const std::vector<std::string>&) { EXPECT_EQ(row.ExternalDeviceName, ""); }},
      {"existing database with an unbound UUID is taken over",
       [](RepoRegistryTest& t, TempPlatform& p) {
         // "shared" gets a database bound to "u-import", plus an iso file that no catalogue row
         // names.
         t.SeedRepoDB("shared", "u-import");
         WriteFile(p.home() + "/shared/unindexed.iso", "x");
       },
       R"({"name":"Requested","root_path":"shared"})", 200, "",
       [](RepoRegistryTest& t, TempPlatform&, const models::Repository& row,
          const std::vector<std::string>& log) {
         // UUID and name are taken over from the stored database, and the requested name
         // "Requested" is dropped.
         EXPECT_EQ(row.RepoUUID, "u-import");
         EXPECT_EQ(row.Name, "Stored");
         const models::RepoInfo info = t.StoredInfo(row.ID);
         EXPECT_FALSE(info.AutoNormalize) << "no preset";
         EXPECT_TRUE(info.ShowMD5);
         EXPECT_EQ(info.FlagsJSON, R"({"rulebook_name":"custom","rulebook_version":"v2"})");
         const std::vector<models::RepoISO> cat = t.Catalogue(row.ID);
         // Only the seeded record is present, so unindexed.iso was never scanned in for the
         // taken-over database.
         ASSERT_EQ(cat.size(), 1u) << "no indexing";
         EXPECT_EQ(cat[0].Path, "kept.iso");
         const size_t imported = LineIndex(log,
                                           "CreateRepo: importing existing repo db root=\"shared\" "
                                           "dbfile=\"repo.db\" repo_uuid=\"u-import\"");
         ASSERT_LT(imported, log.size());
         EXPECT_LT(imported, LineIndex(log, "BootstrapSingleRepository: synced repo id="))
             << "the import is logged before the insert and the bootstrap";
         EXPECT_FALSE(HasLine(log, "CreateRepoAutoNormalize:"));
         // The last line is the insert-success line, which marks the database as imported.
         EXPECT_NE(log.back().find("imported_repo_db=true"), std::string::npos) << log.back();
       }},
      {"existing database without a UUID counts as new",
       [](RepoRegistryTest& t, TempPlatform&) { t.SeedRepoDB("blank", " "); },
       R"({"name":"Fresh","root_path":"blank","repo_type":"none"})", 200, "",
       [](RepoRegistryTest& t, TempPlatform&, const models::Repository& row,
          const std::vector<std::string>& log) {
         // A blank UUID counts as none: a new 36-character UUID goes to both the registry and the
         // metadata row, and the first index rebuilds the catalogue from a tree without iso files,
         // dropping kept.iso.
         EXPECT_EQ(row.RepoUUID.size(), 36u);
         EXPECT_EQ(t.StoredInfo(row.ID).RepoUUID, row.RepoUUID);
         EXPECT_TRUE(HasLine(log, "CreateRepoAutoNormalize: done repo="));
         EXPECT_TRUE(t.Catalogue(row.ID).empty()) << "re-indexed from the empty tree";
       }},
      {"same place registered twice",
       [](RepoRegistryTest& t, TempPlatform&) {
         // Registers "First" at "twice" and waits for its jobs, so the case's own POST to the same
         // root is an overlap and gets 409.
         EXPECT_EQ(t.Call("POST", "/repos", R"({"name":"First","root_path":"twice"})").status, 200);
         EXPECT_TRUE(WaitForWorkers());
       },
       R"({"name":"Second","root_path":"twice"})", 409, "repo root overlaps another repository",
       nullptr},
      {"a copy of a registered repository's database elsewhere",
       [](RepoRegistryTest&, TempPlatform& p) {
         fs::create_directories(p.home() + "/copy");
         // The copy carries the UUID already bound to "twice", so bootstrapping fails with 500;
         // the case matches by prefix because the rest of the message holds that UUID.
         fs::copy_file(p.home() + "/twice/repo.db", p.home() + "/copy/repo.db");
       },
       R"({"name":"Second","root_path":"copy"})", 500,
       "bootstrap repo metadata failed: repo_uuid \"*", nullptr},
      {"body not JSON", nullptr, "{", 400, "invalid request", nullptr},
      {"wrong type", nullptr, R"({"name":"L","root_path":"x","is_internal":"yes"})", 400,
       "invalid request", nullptr},
      {"blank name", nullptr, R"({"name":"   ","root_path":"x"})", 400, "name required", nullptr},
      {"no root path", nullptr, R"({"name":"L"})", 400,
       "invalid root_path: root_path required, use '/' for storage root", nullptr},
      {"traversal", nullptr, R"({"name":"L","root_path":"../x"})", 400,
       "invalid root_path: path traversal is not allowed", nullptr},
      {"external without device", nullptr, R"({"name":"L","root_path":"x","is_internal":false})",
       400, "invalid external_device_name: external_device_name required", nullptr},
      {"device not selectable", nullptr,
       R"({"name":"L","root_path":"x","is_internal":false,"external_device_name":"RemoteFS"})", 400,
       "invalid external_device_name: device is not selectable", nullptr},
      {"missing device", nullptr,
       R"({"name":"L","root_path":"x","is_internal":false,"external_device_name":"USB7"})", 500,
       "prepare repo root failed: external device not found", nullptr},
      {"bad repo type", nullptr, R"({"name":"L","root_path":"x","repo_type":"iso"})", 400,
       "invalid repo_type: must be one of: none, os", nullptr},
      {"root carried out of the home root by a link",
       [](RepoRegistryTest&, TempPlatform& p) {
         fs::create_directories(p.var() + "/elsewhere");
         // The link home/link points to a directory under var(), so "link/x" resolves outside the
         // home root.
         fs::create_directory_symlink(p.var() + "/elsewhere", p.home() + "/link");
       },
       R"({"name":"L","root_path":"link/x"})", 500,
       "prepare repo root failed: repo root out of boundary", nullptr},
  };

  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Setup runs outside Logged, so its own log lines are not part of the case's log.
    if (c.setup) c.setup(*this, platform_);
    const int64_t before = RegistrySize();

    Reply reply;
    std::vector<std::string> log = Logged([&] { reply = Call("POST", "/repos", c.body); });
    EXPECT_EQ(reply.status, c.want_status) << reply.raw;
    ASSERT_FALSE(log.empty());
    // The first captured line is always the start line, with the client's address 127.0.0.1.
    EXPECT_EQ(log[0], "CreateRepo: start method=POST path=/repos remote=127.0.0.1");
    if (!c.want_error.empty()) {
      const std::string got = reply.body.value("error", "");
      // A trailing "*" turns the check into a prefix match: the star is dropped and rfind(..., 0)
      // == 0 requires the message to begin with the rest.
      if (c.want_error.back() == '*') {
        EXPECT_EQ(got.rfind(c.want_error.substr(0, c.want_error.size() - 1), 0), 0u) << got;
      } else {
        EXPECT_EQ(got, c.want_error);
      }
      // Every failing case, whatever its status, must leave the registry size unchanged.
      EXPECT_EQ(RegistrySize(), before) << "nothing registered";
      continue;
    }
    ASSERT_TRUE(reply.body.is_object()) << reply.raw;
    // The row is reloaded by the id in the reply, so the checks below compare the reply with what
    // was stored.
    const models::Repository row = platform_.Reload(reply.body["id"].get<uint64_t>());
    EXPECT_EQ(RegistrySize(), before + 1);
    EXPECT_EQ(reply.body["repo_uuid"], row.RepoUUID);
    EXPECT_EQ(reply.body["name"], row.Name);
    EXPECT_EQ(reply.body["root_path"], row.RootPath);
    EXPECT_EQ(reply.body["basic"], false);
    if (c.check) c.check(*this, platform_, row, log);
  }
}

TEST_F(RepoRegistryTest, NewRepositoryIsIndexedAndNormalizedInTheBackground) {
  WriteFile(platform_.home() + "/tree/a.iso", "abc");
  WriteFile(platform_.home() + "/tree/sub/B.ISO", "hello");
  // The text file is left out, while sub/B.ISO is indexed, so the extension is matched without
  // regard to case and subdirectories are scanned.
  WriteFile(platform_.home() + "/tree/notes.txt", "x");
  Reply reply;
  std::vector<std::string> log = Logged([&] {
    reply = Call("POST", "/repos", R"({"name":"T","root_path":"tree","repo_type":"none"})");
  });
  ASSERT_EQ(reply.status, 200) << reply.raw;
  const uint64_t id = reply.body["id"].get<uint64_t>();
  const std::vector<models::RepoISO> cat = Catalogue(id);
  // Sorted by path, "a.iso" comes before "sub/B.ISO".
  ASSERT_EQ(cat.size(), 2u);
  EXPECT_EQ(cat[0].Path, "a.iso");
  // The sizes 3 and 5 are the byte lengths of "abc" and "hello".
  EXPECT_EQ(cat[0].SizeBytes, 3);
  EXPECT_EQ(cat[0].MD5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(cat[1].Path, "sub/B.ISO");
  EXPECT_EQ(cat[1].SizeBytes, 5);
  // The done line names the quoted absolute root and database path and the count 2; only the text
  // up to "elapsed=" is matched, because the time varies.
  const std::string done = "CreateRepoAutoNormalize: done repo=" + std::to_string(id) +
                           " root=" + base::Quote(platform_.home() + "/tree") +
                           " db=" + base::Quote(platform_.home() + "/tree/repo.db") +
                           " indexed=2 elapsed=";
  EXPECT_TRUE(HasLine(log, done));
}

// A record that a request adds while the first index waits for the
// catalogue is found by the scan instead of being dropped by the rebuild.
TEST_F(RepoRegistryTest, FirstIndexKeepsARecordAddedMeanwhile) {
  fs::create_directories(platform_.home() + "/busy");
  Reply reply;
  {
    // The catalogue of busy/repo.db stays held for this block, so the first index that the create
    // starts has to wait.
    records::testing::HeldCatalogue lock(platform_.registry(), platform_.home() + "/busy/repo.db");
    reply = Call("POST", "/repos", R"({"name":"B","root_path":"busy","repo_type":"none"})");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    // What the add endpoint does: copy the file in, insert its row.
    WriteFile(platform_.home() + "/busy/manual_added/late.iso", "late");
    auto opened = repository::openRepoScopedDB(platform_.registry(),
                                               platform_.Reload(reply.body["id"].get<uint64_t>()));
    ASSERT_THAT(opened, IsOk());
    models::RepoISO iso;
    iso.FileName = "late.iso";
    iso.Path = "manual_added/late.iso";
    ASSERT_THAT(opened->db->Insert(iso), IsOk());
  }
  // Leaving the block released the hold; the waiting index runs now, and every job is awaited
  // before the catalogue is read.
  ASSERT_TRUE(WaitForWorkers());
  const std::vector<models::RepoISO> cat = Catalogue(reply.body["id"].get<uint64_t>());
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_EQ(cat[0].Path, "manual_added/late.iso");
}

TEST_F(RepoRegistryTest, UpdateRenamesThroughTheMetadataRow) {
  Reply created = Call("POST", "/repos", R"({"name":"Linux","root_path":"isos/linux"})");
  ASSERT_EQ(created.status, 200);
  ASSERT_TRUE(WaitForWorkers());
  const std::string id = std::to_string(created.body["id"].get<uint64_t>());

  Reply reply;
  std::vector<std::string> log =
      Logged([&] { reply = Call("PUT", "/repos/" + id, R"({"name":"  Renamed  "})"); });
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.body["name"], "Renamed");
  EXPECT_EQ(StoredInfo(std::stoull(id)).Name, "Renamed");
  EXPECT_EQ(platform_.Reload(std::stoull(id)).Name, "Renamed");
  // The last line is the success line, with old and new names and the basic flag before and after.
  EXPECT_EQ(log.back(), "UpdateRepo: success id=" + id +
                            " oldName=\"Linux\" newName=\"Renamed\" oldBasic=false newBasic=false");

  // The same name again (blanks around it): nothing written, no success line.
  log = Logged([&] { reply = Call("PUT", "/repos/" + id, R"({"name":" Renamed "})"); });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["name"], "Renamed");
  EXPECT_FALSE(HasLine(log, "UpdateRepo: success"));
}

TEST_F(RepoRegistryTest, UpdateRequestErrors) {
  Reply created = Call("POST", "/repos", R"({"name":"Linux","root_path":"isos/linux"})");
  ASSERT_EQ(created.status, 200);
  // No wait here; the background jobs are awaited after the cases, before the stores are read.
  const std::string path = "/repos/" + std::to_string(created.body["id"].get<uint64_t>());
  struct Case {
    std::string path;
    std::string body;
    int want_status;
    std::string want_error;
  };
  // "{}" and a null name both count as neither field given; a non-boolean basic fails parsing like
  // a body that is not JSON.
  const std::vector<Case> cases = {
      {path, "{}", 400, "at least one of name or basic is required"},
      {path, R"({"name":null})", 400, "at least one of name or basic is required"},
      {path, R"({"name":"   "})", 400, "name required"},
      {path, "not json", 400, "invalid request"},
      {path, R"({"basic":"yes"})", 400, "invalid request"},
      {"/repos/abc", R"({"name":"x"})", 404, "repo not found"},
      {"/repos/999", R"({"name":"x"})", 404, "repo not found"},
      // A relative root taken as the basic repository's absolute root.
      {path, R"({"basic":true})", 400,
       "basic repository root must stay within the home root: basic repo root_path must be "
       "absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Reply reply = Call("PUT", c.path, c.body);
    EXPECT_EQ(reply.status, c.want_status);
    EXPECT_EQ(reply.body.value("error", ""), c.want_error);
  }
  // None of the refused requests may have changed the registry or the metadata row.
  ASSERT_TRUE(WaitForWorkers());
  const uint64_t id = created.body["id"].get<uint64_t>();
  EXPECT_FALSE(platform_.Reload(id).Basic);
  EXPECT_FALSE(StoredInfo(id).Basic) << "nothing written";
  EXPECT_EQ(StoredInfo(id).Name, "Linux");
}

TEST_F(RepoRegistryTest, BasicFlagOfTheBasicRepository) {
  // Registers the basic repository, which findBasicRepository then finds in the main database.
  ASSERT_THAT(
      repository::EnsureBasicRepository(platform_.registry(), platform_.var() + "/discshelf.db"),
      IsOk());
  const uint64_t id = repository::findBasicRepository(platform_.main_db())->ID;
  const std::string path = "/repos/" + std::to_string(id);

  // A rename that keeps the flag.
  Reply renamed = Call("PUT", path, R"({"basic":true,"name":"Base"})");
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["basic"], true);
  EXPECT_EQ(renamed.body["name"], "Base");
  EXPECT_EQ(StoredInfo(id).Name, "Base");

  // A basic-flagged root outside the home root is refused.
  models::Repository outside;
  outside.Name = "Outside";
  // var() is absolute but outside the home root, so flagging this row basic is refused as out of
  // boundary and its flag stays false.
  outside.RootPath = platform_.var();
  outside.IsInternal = true;
  ASSERT_THAT(platform_.main_db().Insert(outside), IsOk());
  Reply refused = Call("PUT", "/repos/" + std::to_string(outside.ID), R"({"basic":true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.value("error", ""),
            "basic repository root must stay within the home root: basic repo root out of "
            "boundary");
  EXPECT_FALSE(platform_.Reload(outside.ID).Basic);

  // Clearing the flag would leave the home root resolved as an internal
  // repository's relative root: refused, nothing written.
  Reply cleared;
  std::vector<std::string> log =
      Logged([&] { cleared = Call("PUT", path, R"({"basic":false,"name":"Other"})"); });
  EXPECT_EQ(cleared.status, 400) << cleared.raw;
  EXPECT_EQ(cleared.body.value("error", ""), "cannot clear the basic flag of the basic repository");
  // The refusal is logged with the quoted root and the error text.
  EXPECT_EQ(log.back(), "UpdateRepo: basic flag refused id=" + std::to_string(id) +
                            " root=" + base::Quote(platform_.home()) +
                            " error=cannot clear the basic flag of the basic repository");
  EXPECT_TRUE(platform_.Reload(id).Basic);
  EXPECT_EQ(platform_.Reload(id).Name, "Base");
  EXPECT_TRUE(StoredInfo(id).Basic);
  EXPECT_EQ(StoredInfo(id).Name, "Base");
}

TEST_F(RepoRegistryTest, UpdateOfARowWithoutRootChangesTheRegistryOnly) {
  models::Repository row;
  row.Name = "Loose";
  row.IsInternal = true;
  // The row has no root_path, so there is no repository database to write: only the registry
  // changes, and the log line says so.
  ASSERT_THAT(platform_.main_db().Insert(row), IsOk());
  const std::string id = std::to_string(row.ID);
  Reply reply;
  std::vector<std::string> log =
      Logged([&] { reply = Call("PUT", "/repos/" + id, R"({"name":"Named"})"); });
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.body["name"], "Named");
  EXPECT_EQ(platform_.Reload(row.ID).Name, "Named");
  EXPECT_EQ(log.back(), "UpdateRepo: root_path unset, updated global cache only id=" + id +
                            " oldName=\"Loose\" newName=\"Named\" oldBasic=false newBasic=false");
}

TEST_F(RepoRegistryTest, DeleteRemovesTheRegistryRowOnly) {
  Reply created = Call("POST", "/repos", R"({"name":"Linux","root_path":"isos/linux"})");
  ASSERT_EQ(created.status, 200);
  ASSERT_TRUE(WaitForWorkers());
  const std::string id = std::to_string(created.body["id"].get<uint64_t>());

  // An existing id, an unknown id and a non-number all answer 204 with an empty body and a success
  // line naming the target as sent.
  for (const std::string& target : {id, std::string("999"), std::string("abc")}) {
    SCOPED_TRACE(target);
    Reply reply;
    std::vector<std::string> log = Logged([&] { reply = Call("DELETE", "/repos/" + target); });
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.raw, "");
    EXPECT_EQ(log.front(),
              "DeleteRepo: start method=DELETE path=/repos/" + target + " remote=127.0.0.1");
    EXPECT_EQ(log.back(), "DeleteRepo: success id=" + target);
  }
  // The registry is empty, but the repository database stays on disk.
  EXPECT_EQ(RegistrySize(), 0);
  EXPECT_TRUE(fs::is_regular_file(platform_.home() + "/isos/linux/repo.db"));

  // Registering the place again takes the stored repository over.
  Reply again = Call("POST", "/repos", R"({"name":"Other","root_path":"isos/linux"})");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["repo_uuid"], created.body["repo_uuid"]);
  EXPECT_EQ(again.body["name"], "Linux");
}

TEST_F(RepoRegistryTest, ListOrderAndRefresh) {
  Reply empty;
  std::vector<std::string> log = Logged([&] { empty = Call("GET", "/repos"); });
  EXPECT_EQ(empty.status, 200);
  // An empty registry is listed as "[]".
  EXPECT_EQ(empty.raw, "[]");
  EXPECT_EQ(log.back(), "GetRepos: success total=0");

  // Ids follow insertion order: One is 1, Basic 2, Three 3 and Gone 4.
  platform_.AddInternalRepo("one", "One");
  models::Repository basic;
  basic.Name = "Basic";
  basic.Basic = true;
  basic.RootPath = platform_.home();
  basic.IsInternal = true;
  ASSERT_THAT(platform_.main_db().Insert(basic), IsOk());
  platform_.AddInternalRepo("three", "Three");
  // Gone has no directory on disk, which gives the one refresh warning counted below.
  platform_.AddInternalRepo("gone", "Gone", "", /*create_dir=*/false);

  Reply listed;
  log = Logged([&] { listed = Call("GET", "/repos"); });
  ASSERT_EQ(listed.status, 200);
  ASSERT_TRUE(listed.body.is_array());
  std::vector<uint64_t> ids;
  for (const json::Value& r : listed.body) ids.push_back(r["id"].get<uint64_t>());
  // The basic repository is listed first, then the rest by id: 2, 1, 3, 4.
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 1, 3, 4}));
  // The refresh gave the bootstrapped rows their UUIDs and the reply shows them.
  EXPECT_EQ(listed.body[0]["repo_uuid"].get<std::string>().size(), 36u);
  EXPECT_EQ(listed.body[3]["repo_uuid"], "") << "the row without a root keeps its cache";
  int warnings = 0;
  for (const std::string& l : log) {
    // Counted by prefix, so repository 4 must produce exactly one warning line.
    if (l.rfind("GetRepos: metadata refresh warning: repo id=4 ", 0) == 0) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  // The summary line lists each repository in reply order; rows added directly have an empty
  // dbfile.
  EXPECT_EQ(log.back(),
            "GetRepos: success total=4 repos={id=2,name=Basic,root=" + platform_.home() +
                ",dbfile=,internal=true,extDevice=},{id=1,name=One,root=one,dbfile=,internal=true,"
                "extDevice=},{id=3,name=Three,root=three,dbfile=,internal=true,extDevice=},"
                "{id=4,name=Gone,root=gone,dbfile=,internal=true,extDevice=}");
}

}  // namespace
}  // namespace handlers
