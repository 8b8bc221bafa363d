/*
 * Tests both re-index endpoints end to end over HTTP in a temporary platform root. The fixture
 * creates a main database holding one internal repository, serves the two routes, and opens the
 * repository's repo.db directly to inspect or seed rows. Each test writes files, posts a request,
 * waits on base::Tracker for the background pipelines, then checks the JSON answer, the rows and
 * the stderr log captured around the call. A test must call WaitWorkers before reading fields that
 * the pipelines fill, such as size and digest. TearDown waits for the same idleness before closing
 * databases and deleting the directory.
 */
#include "handlers/repos_normalize.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/permission_bits.h"
#include "base/testing/status_matchers.h"
#include "base/tracker.h"
#include "database/db.h"
#include "handlers/handler_test_util.h"
#include "handlers/testing/http_reply.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "repository/basic_repository.h"
#include "repository/registry.h"
#include "settings/settings.h"
#include "web/test_server.h"

namespace handlers {
namespace {

using base::testing::IsOk;

namespace fs = std::filesystem;

// The digest the tests expect the pipeline to store for WriteFile's default content. Seeded rows
// also carry it, so they count as already complete.
constexpr char kHelloMD5[] = "5d41402abc4b2a76b9719d911017c592";

// Creates the missing parent directories first. The default content is five bytes, which is why
// rows are expected to end with SizeBytes 5.
void WriteFile(const std::string& path, const std::string& content = "hello") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

using Reply = testing::HttpReply;

// A platform root in a temporary directory, a main database with one internal
// repository "lib" (root <home>/lib), and the two endpoints served on a free port.
class RepoNormalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X's in tmpl's own buffer, so each test gets its own directory.
    // tmp_ receives the resulting path.
    std::string tmpl = (fs::temp_directory_path() / "repo_normalize_test.XXXXXX").string();
    tmp_ = mkdtemp(tmpl.data());
    settings::Settings s;
    s.platform_root = tmp_;
    // The override makes HomeRoot derive from tmp_. The relative root "lib" then resolves to home_
    // + "/lib", which the answers report as root_path.
    settings::OverrideForTesting(s);
    home_ = s.HomeRoot();
    root_ = home_ + "/lib";
    fs::create_directories(root_);

    const std::string main_path = tmp_ + "/main.db";
    auto main = database::OpenAndMigrateMainDB(main_path);
    ASSERT_THAT(main, IsOk()) << main.status().message();
    main_ = *main;
    // The registry works over main_, and its basic database directory is derived from the main
    // database's path.
    services_ = testing::TestServices(
        std::make_shared<repository::Registry>(main_, repository::BasicDBDirFor(main_path)));
    repo_id_ = AddRepo("lib", "lib");
    StartServer();
  }

  // Serves the two endpoints on a new server (in place of the one before);
  // its threads start with the rights of the calling thread.
  void StartServer() {
    // The old server is destroyed before the new one is built, so only one instance serves the
    // routes at a time.
    server_.reset();
    server_ = std::make_unique<web::TestServer>([this](web::Router& r) {
      r.Post("/repos/:id/normalize", Served(ForceNormalizeRepo, services_));
      r.Post("/repos/:id/normalize/incremental", Served(ForceNormalizeRepoIncremental, services_));
    });
  }

  void TearDown() override {
    // The server stops first so no new run begins. Background pipelines may still write to
    // repo.db, so they are waited for before the handles close and the directory is removed.
    // EXPECT rather than ASSERT lets the clean-up run even after a timeout.
    server_.reset();
    EXPECT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(2)));
    repo_db_.reset();
    if (main_) main_->Close();
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // The root is relative to the home root. Insert fills repo.ID, which becomes the ":id" in
  // request paths.
  uint64_t AddRepo(const std::string& name, const std::string& root_path) {
    models::Repository repo;
    repo.Name = name;
    repo.RootPath = root_path;
    repo.IsInternal = true;
    EXPECT_THAT(main_->Insert(repo), IsOk());
    return repo.ID;
  }

  Reply Post(const std::string& path) {
    httplib::Client client("127.0.0.1", server_->port());
    // The endpoints answer only after the scan and rebuild finish, so the read timeout matches the
    // two-minute idle wait rather than a short default.
    client.set_read_timeout(std::chrono::minutes(2));
    return testing::ToHttpReply(client.Post(path));
  }
  Reply Full() { return Post("/repos/" + std::to_string(repo_id_) + "/normalize"); }
  Reply Incremental() {
    return Post("/repos/" + std::to_string(repo_id_) + "/normalize/incremental");
  }

  // Waits for the pipelines the last request started.
  static void WaitWorkers() {
    ASSERT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(2)));
  }

  orm::DB& RepoDB() {
    // Opened on first use and kept until TearDown, which resets it before the directory is
    // removed.
    if (!repo_db_) {
      auto db = orm::DB::Open(root_ + "/repo.db");
      EXPECT_THAT(db, IsOk());
      repo_db_ = *db;
    }
    return *repo_db_;
  }
  std::vector<models::RepoISO> Rows() {
    // Rows are ordered by id, so tests can compare positions with insertion order.
    auto rows = RepoDB().Find<models::RepoISO>("", {}, "id");
    EXPECT_THAT(rows, IsOk());
    return rows.ok() ? *rows : std::vector<models::RepoISO>{};
  }
  models::RepoISO Row(const std::string& path) {
    // On failure the helper records the error and returns a default row, so the test goes on and
    // reports the wrong values as well.
    auto row = RepoDB().First<models::RepoISO>("path = ?", {orm::ToValue(path)});
    EXPECT_THAT(row, IsOk()) << path;
    return row.ok() ? *row : models::RepoISO{};
  }

  std::string tmp_, home_, root_;
  std::shared_ptr<orm::DB> main_;
  Services services_;  // over a registry of main_
  std::shared_ptr<orm::DB> repo_db_;
  uint64_t repo_id_ = 0;
  std::unique_ptr<web::TestServer> server_;
};

// ---- full re-index ----

TEST_F(RepoNormalizeTest, FullReindexReplacesTheCatalogueAndNormalizesIt) {
  // Only the two .iso files are expected in the catalogue; notes.txt is not indexed. The first
  // incremental run creates the database. A stale row is then inserted directly, taking the
  // highest id so far.
  WriteFile(root_ + "/sub/b.iso");
  WriteFile(root_ + "/a.iso");
  WriteFile(root_ + "/notes.txt");
  ASSERT_EQ(Incremental().status, 200);  // creates the database and a first catalogue
  WaitWorkers();
  models::RepoISO stale;
  stale.FileName = "gone.iso";
  stale.Path = "gone.iso";
  stale.MD5 = kHelloMD5;
  ASSERT_THAT(RepoDB().Insert(stale), IsOk());
  const uint64_t max_old_id = stale.ID;

  std::string log;
  Reply reply;
  // base::Log writes to stderr, descriptor 2. WaitWorkers runs inside the capture, so the
  // pipeline's "done" line is captured too.
  log = base::testing::CaptureFd(2, [&] {
    reply = Full();
    WaitWorkers();
  });
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["message"], "normalize completed");
  EXPECT_EQ(reply.body["repo_id"], repo_id_);
  EXPECT_EQ(reply.body["root_path"], root_);
  EXPECT_EQ(reply.body["db_path"], root_ + "/repo.db");
  EXPECT_EQ(reply.body["iso_count"], 2);
  EXPECT_EQ(reply.body["normalize_pending"], 2);
  EXPECT_EQ(reply.body["normalize_async"], true);
  EXPECT_EQ(reply.body["normalize_steps"],
            nlohmann::json({"os-relocation", "file-size-backfill", "md5-backfill"}));
  EXPECT_EQ(reply.body["table_name"], "repoisos");

  const std::vector<models::RepoISO> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Path, "a.iso");
  EXPECT_EQ(rows[1].Path, "sub/b.iso");
  // New ids above max_old_id show the rows were recreated, not kept. "a.iso" sorts before
  // "sub/b.iso", so in path order a.iso gets the lower id. "cleared old rows=3" counts the two
  // indexed rows plus the stale one.
  EXPECT_GT(rows[0].ID, max_old_id);
  EXPECT_LT(rows[0].ID, rows[1].ID);
  for (const models::RepoISO& row : rows) {
    EXPECT_EQ(row.SizeBytes, 5) << row.Path;
    EXPECT_EQ(row.MD5, kHelloMD5) << row.Path;
  }

  for (const char* want :
       {"ForceNormalizeRepo: start method=POST path=/repos/", "ForceNormalizeRepo: repo loaded id=",
        "ForceNormalizeRepo: scoped db ready", "ForceNormalizeRepo: collect stage done",
        "records=2", "ForceNormalizeRepo: rebuild stage start",
        "rebuildRepoISOIndex: cleared old rows=3", "ForceNormalizeRepo: rebuild stage done",
        "ForceNormalizeRepo: done id=", "indexed=2 elapsed=", "NormalizePipeline: done repo_id="}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
}

// The root itself may be a link: its files are found, and a re-index through
// it never empties the catalogue by finding nothing.
TEST_F(RepoNormalizeTest, FullReindexThroughALinkedRoot) {
  // The link target "real" is relative and resolves inside home_. Only root_ is redirected, so
  // Rows() reads linked/repo.db through the link.
  WriteFile(home_ + "/real/x.iso");
  ASSERT_EQ(symlink("real", (home_ + "/linked").c_str()), 0);
  repo_id_ = AddRepo("linked", "linked");
  root_ = home_ + "/linked";
  Reply reply = Full();
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["iso_count"], 1);
  WaitWorkers();
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].Path, "x.iso");
}

// After the only file is removed, a full run stores zero rows. The pipeline logs that it was
// skipped rather than starting over nothing.
TEST_F(RepoNormalizeTest, EmptyTreeEmptiesTheCatalogue) {
  WriteFile(root_ + "/old.iso");
  ASSERT_EQ(Full().status, 200);
  WaitWorkers();
  fs::remove(root_ + "/old.iso");
  std::string log;
  Reply reply;
  log = base::testing::CaptureFd(2, [&] { reply = Full(); });
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["iso_count"], 0);
  EXPECT_EQ(reply.body["normalize_pending"], 0);
  EXPECT_TRUE(Rows().empty());
  EXPECT_NE(log.find("NormalizePipeline: skipped repo_id=" + std::to_string(repo_id_) +
                     " reason=no records"),
            std::string::npos)
      << log;
}

TEST_F(RepoNormalizeTest, RequestErrors) {
  // The root directory of "gone" is never created, so opening its scoped database fails on both
  // endpoints with the 400 answer.
  const uint64_t gone = AddRepo("gone", "gone");  // its root does not exist
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/repos/abc/normalize", 404, "repo not found"},
      {"/repos/999/normalize/incremental", 404, "repo not found"},
      {"/repos/%201/normalize", 404, "repo not found"},  // the id is not trimmed
      {"/repos/" + std::to_string(gone) + "/normalize", 400,
       "prepare repo db failed: repo root not found"},
      {"/repos/" + std::to_string(gone) + "/normalize/incremental", 400,
       "prepare repo db failed: repo root not found"},
  };
  for (const Case& c : cases) {
    std::string log;
    Reply reply;
    log = base::testing::CaptureFd(2, [&] { reply = Post(c.path); });
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body["error"], c.error) << c.path;
    // A 404 must log the lookup's not-found line, and a 400 must log the open failure with the id.
    EXPECT_NE(log.find(c.status == 404 ? ": repo not found id=" : ": open scoped db failed id="),
              std::string::npos)
        << log;
  }
}

TEST_F(RepoNormalizeTest, UnreadableDirectoryFailsTheScanAndChangesNothing) {
  WriteFile(root_ + "/a.iso");
  ASSERT_EQ(Full().status, 200);
  WaitWorkers();
  WriteFile(root_ + "/locked/b.iso");
  // Mode 0 makes the directory unreadable. StartServer follows PermissionBitsBind so the serving
  // threads run with the reduced rights.
  ASSERT_EQ(chmod((root_ + "/locked").c_str(), 0), 0);
  base::testing::PermissionBitsBind bits;  // the mode refuses root too
  ASSERT_TRUE(bits.ok()) << bits.error();
  StartServer();
  // Both kinds of run stop at the scan with the same message, naming the directory that could not
  // be opened.
  for (Reply reply : {Full(), Incremental()}) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body["error"],
              "scan repo path failed: open " + root_ + "/locked: permission denied");
  }
  // The mode is restored so the rows can be read and TearDown can delete the directory.
  chmod((root_ + "/locked").c_str(), 0755);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].Path, "a.iso");
}

// ---- incremental re-index ----

TEST_F(RepoNormalizeTest, IncrementalFlagsMissingAndRecoveredFilesAndAddsNewOnes) {
  // On the first run the catalogue is empty: both scanned files are inserted and none counts as
  // existing.
  WriteFile(root_ + "/a.iso");
  WriteFile(root_ + "/b.iso");
  Reply first = Incremental();
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["message"], "incremental normalize triggered");
  EXPECT_EQ(first.body["scanned_iso_count"], 2);
  EXPECT_EQ(first.body["existing_iso_count"], 0);
  EXPECT_EQ(first.body["inserted_new_iso_count"], 2);
  EXPECT_EQ(first.body["new_records_async_steps"],
            nlohmann::json({"os-relocation", "file-size-backfill", "md5-backfill"}));
  EXPECT_EQ(first.body["existing_async_steps"],
            nlohmann::json({"file-size-backfill", "md5-backfill"}));
  EXPECT_EQ(first.body["normalize_async"], true);
  WaitWorkers();
  const uint64_t a_id = Row("a.iso").ID;
  EXPECT_EQ(Row("a.iso").MD5, kHelloMD5);

  // Nothing changed: nothing to do.
  Reply idle = Incremental();
  // With no change on disk, every change counter is zero, while both files are still scanned and
  // existing.
  ASSERT_EQ(idle.status, 200);
  for (const char* key :
       {"existing_missing_marked_count", "existing_missing_recovered_count",
        "existing_missing_total_count", "inserted_new_iso_count", "existing_missing_meta_count"}) {
    EXPECT_EQ(idle.body[key], 0) << key;
  }
  EXPECT_EQ(idle.body["scanned_iso_count"], 2);
  EXPECT_EQ(idle.body["existing_iso_count"], 2);

  // b.iso goes, c.iso comes.
  fs::remove(root_ + "/b.iso");
  WriteFile(root_ + "/c.iso");
  // Removing b.iso while keeping its row gives missing_marked 1 and missing_total 1. The new c.iso
  // is the one insert.
  Reply second = Incremental();
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["scanned_iso_count"], 2);
  EXPECT_EQ(second.body["existing_iso_count"], 2);
  EXPECT_EQ(second.body["existing_missing_marked_count"], 1);
  EXPECT_EQ(second.body["existing_missing_recovered_count"], 0);
  EXPECT_EQ(second.body["existing_missing_total_count"], 1);
  EXPECT_EQ(second.body["inserted_new_iso_count"], 1);
  EXPECT_EQ(second.body["existing_missing_meta_count"], 0);
  WaitWorkers();
  EXPECT_TRUE(Row("b.iso").IsMissing);
  EXPECT_EQ(Row("c.iso").SizeBytes, 5);
  EXPECT_EQ(Row("a.iso").ID, a_id);  // kept, with all its fields

  // b.iso comes back; its digest was lost meanwhile, so the backfill runs on it.
  WriteFile(root_ + "/b.iso");
  // A digest of a single space counts as lacking, as missing_meta=1 in the third run shows. The
  // backfill then restores the expected digest.
  ASSERT_TRUE(
      RepoDB()
          .Update<models::RepoISO>(Row("b.iso").ID, {{"md5", orm::ToValue(std::string(" "))}})
          .ok());
  std::string log;
  Reply third;
  log = base::testing::CaptureFd(2, [&] {
    third = Incremental();
    WaitWorkers();
  });
  ASSERT_EQ(third.status, 200);
  // c.iso is now catalogued, so three rows exist and three files are scanned. b.iso's recovery
  // clears the missing total.
  EXPECT_EQ(third.body["existing_iso_count"], 3);
  EXPECT_EQ(third.body["existing_missing_recovered_count"], 1);
  EXPECT_EQ(third.body["existing_missing_total_count"], 0);
  EXPECT_EQ(third.body["existing_missing_meta_count"], 1);
  EXPECT_FALSE(Row("b.iso").IsMissing);
  EXPECT_EQ(Row("b.iso").MD5, kHelloMD5);
  // The metadata pipeline runs over just the one incomplete row, with only the two backfill steps.
  EXPECT_NE(log.find("NormalizePipeline: start repo_id=" + std::to_string(repo_id_) +
                     " total=1 steps=[file-size-backfill md5-backfill]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ForceNormalizeRepoIncremental: done repo=" + std::to_string(repo_id_) +
                     " root=\"" + root_ + "\" db=\"" + root_ +
                     "/repo.db\" scanned=3 inserted=0 existing=3 missing_marked=0 "
                     "missing_recovered=1 missing_total=0 missing_meta=1 elapsed="),
            std::string::npos)
      << log;
}

// Rows whose path cannot name an image file count as missing instead of
// failing the run: a path through a file (ENOTDIR), a link loop (ELOOP), a
// directory, a link to a directory, a broken link, a FIFO, a link out of the
// storage root, an empty path and one that leads out of the root.
TEST_F(RepoNormalizeTest, UnusableRowPathsCountAsMissing) {
  // Each unusable kind of path is built on disk: a link loop, a directory, a link to it, a broken
  // link, a FIFO, and a link to a file outside the root. Only a.iso is a regular file in the root.
  WriteFile(root_ + "/a.iso");
  fs::create_directories(root_ + "/dir.iso");
  ASSERT_EQ(symlink("dir.iso", (root_ + "/dirlink.iso").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (root_ + "/broken.iso").c_str()), 0);
  ASSERT_EQ(symlink("loop.iso", (root_ + "/loop.iso").c_str()), 0);
  ASSERT_EQ(mkfifo((root_ + "/pipe.iso").c_str(), 0644), 0);
  WriteFile(tmp_ + "/outside.iso");
  ASSERT_EQ(symlink((tmp_ + "/outside.iso").c_str(), (root_ + "/escape.iso").c_str()), 0);
  ASSERT_EQ(Incremental().status, 200);  // creates the database
  WaitWorkers();
  // The rows the first run created are dropped, so the catalogue holds only the ten hand-made rows
  // below.
  ASSERT_THAT(RepoDB().Exec("DELETE FROM repoisos WHERE 1 = 1"), IsOk());

  std::vector<models::RepoISO> rows;
  // Ten rows, of which nine are unusable: 10 existing, 9 marked and 9 missing in total.
  for (const char* path : {"a.iso", "a.iso/x.iso", "loop.iso", "dir.iso", "dirlink.iso",
                           "broken.iso", "pipe.iso", "escape.iso", "", "../../outside.iso"}) {
    models::RepoISO row;
    row.FileName = fs::path(path).filename().string();
    row.Path = path;
    row.MD5 = kHelloMD5;
    row.SizeBytes = 5;
    rows.push_back(row);
  }
  ASSERT_THAT(RepoDB().InsertBatch(rows), IsOk());

  std::string log;
  Reply reply;
  log = base::testing::CaptureFd(2, [&] {
    reply = Incremental();
    WaitWorkers();
  });
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["existing_iso_count"], 10);
  EXPECT_EQ(reply.body["existing_missing_marked_count"], 9);
  EXPECT_EQ(reply.body["existing_missing_total_count"], 9);
  for (const models::RepoISO& row : rows) {
    EXPECT_EQ(RepoDB().FindByKey<models::RepoISO>(row.ID)->IsMissing, row.Path != "a.iso")
        << row.Path;
  }
  // These three paths are checked to be logged as invalid with their quoted path.
  for (const std::string& path :
       {std::string("\"\""), std::string("\"../../outside.iso\""), std::string("\"escape.iso\"")}) {
    EXPECT_NE(log.find("ForceNormalizeRepoIncremental: invalid row path treated as missing repo=" +
                       std::to_string(repo_id_) + " row_id="),
              std::string::npos);
    EXPECT_NE(log.find("path=" + path + " error="), std::string::npos) << path << "\n" << log;
  }
  // The rows are loaded first, then each row's flag is decided (and an
  // invalid path logged) in the loaded order.
  const size_t loaded = log.find("ForceNormalizeRepoIncremental: loaded existing rows repo=");
  const size_t first_invalid = log.find("invalid row path treated as missing");
  ASSERT_NE(loaded, std::string::npos) << log;
  EXPECT_LT(loaded, first_invalid) << log;
  size_t previous = first_invalid;
  for (const models::RepoISO& row : rows) {
    // Rows without such a log line are skipped. Each logged row must appear no earlier than the
    // one before it, following the id order the rows were inserted and loaded in.
    const size_t line = log.find(" row_id=" + std::to_string(row.ID) + " path=");
    if (line == std::string::npos) continue;
    EXPECT_GE(line, previous) << row.Path << "\n" << log;
    previous = line;
  }
}

// A status query refused for another reason than absence ends the run.
TEST_F(RepoNormalizeTest, StatusRefusedFailsTheRun) {
  WriteFile(root_ + "/shut/x.iso");
  ASSERT_EQ(Incremental().status, 200);
  WaitWorkers();
  // Listable but not searchable: the scan still lists x.iso, its status fails.
  ASSERT_EQ(chmod((root_ + "/shut").c_str(), 0555 & ~0111), 0);
  base::testing::PermissionBitsBind bits;  // the mode refuses root too
  ASSERT_TRUE(bits.ok()) << bits.error();
  StartServer();
  Reply reply;
  const std::string log = base::testing::CaptureFd(2, [&] { reply = Incremental(); });
  // The mode is restored before the checks, so a failing check cannot leave a directory TearDown
  // cannot delete.
  chmod((root_ + "/shut").c_str(), 0755);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["error"],
            "stat existing repo iso failed: stat " + root_ + "/shut/x.iso: permission denied");
  // The rows were loaded (and said so) before the row's status was refused.
  EXPECT_NE(log.find("ForceNormalizeRepoIncremental: loaded existing rows repo=" +
                     std::to_string(repo_id_) + " total=1 elapsed="),
            std::string::npos)
      << log;
}

// Concurrent runs on one repository, incremental and full, never store one
// file twice. 200 catalogued files, present and complete, keep every run busy
// between reading the catalogue and inserting what is new, without writing.
// The new entries are FIFOs: the scan lists them like any image, while the
// pipelines write nothing for them (they are no regular files), so no
// background writer competes for the database.
TEST_F(RepoNormalizeTest, ConcurrentRunsNeverInsertAFileTwice) {
  // The table is created before the first run, because the 200 rows are inserted before any
  // endpoint has been called.
  ASSERT_THAT(RepoDB().AutoMigrate<models::RepoISO>(), IsOk());
  std::vector<models::RepoISO> known;
  for (int i = 0; i < 200; ++i) {
    models::RepoISO row;
    row.FileName = "k" + std::to_string(i) + ".iso";
    row.Path = "keep/" + row.FileName;
    row.MD5 = kHelloMD5;
    row.SizeBytes = 5;
    WriteFile(root_ + "/" + row.Path);
    known.push_back(row);
  }
  ASSERT_THAT(RepoDB().InsertBatch(known), IsOk());
  // Thirty FIFOs are spread over seven directories, d0 to d6 (i % 7), and all of them are new to
  // the catalogue.
  for (int i = 0; i < 30; ++i) {
    const std::string dir = root_ + "/d" + std::to_string(i % 7);
    fs::create_directories(dir);
    ASSERT_EQ(mkfifo((dir + "/f" + std::to_string(i) + ".iso").c_str(), 0644), 0);
  }
  // Thread 3 runs the full re-index and the other five run incremental ones. Each thread writes
  // only its own slot of statuses.
  std::vector<int> statuses(6, 0);
  base::testing::CaptureFd(2, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back(
          [this, t, &statuses] { statuses[t] = (t == 3 ? Full() : Incremental()).status; });
    }
    for (std::thread& t : threads) t.join();
    WaitWorkers();
  });
  for (int s : statuses) EXPECT_EQ(s, 200);
  const std::vector<models::RepoISO> rows = Rows();
  std::set<std::string> paths;
  for (const models::RepoISO& row : rows) paths.insert(row.Path);
  // 200 seeded plus 30 new files make 230. Equal counts of distinct paths and of rows show that no
  // file was stored twice.
  EXPECT_EQ(paths.size(), 230u);
  EXPECT_EQ(rows.size(), 230u);
}

}  // namespace
}  // namespace handlers
