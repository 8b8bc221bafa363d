/*
 * Exercises RefreshRepoISORecord through HTTP posts on the shared handler test server, with the
 * shipped rule books loaded for relocation. The tests check that size and digest are filled in
 * once, that an empty file is measured again on each refresh, that missing files and directories
 * mark the record missing and deletable, that class flags move a misplaced file only when the
 * repository normalizes automatically, that a refused record update puts the file back, that a
 * link leading out of the storage root counts as missing, and the order of the error answers.
 */
#include "handlers/repoisos_refresh.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>

#include "base/testing/fd_capture.h"
#include "fs/testing/temp_tree.h"
#include "handlers/handler_test_util.h"
#include "models/repo_info.h"
#include "models/repoiso.h"

namespace handlers {
namespace {

using fs::testing::Exists;
using fs::testing::MakeDirs;
using fs::testing::ReadFile;
using fs::testing::WriteFile;

// The content of every file these tests write, with the digest the refresh is expected to store
// for it.
constexpr char kABC[] = "abc";
constexpr char kABCMD5[] = "900150983cd24fb0d6963f7d28e17f72";

// Collects the answer's top-level keys so a test can require exactly the fields present, whatever
// their order.
std::set<std::string> Keys(const nlohmann::ordered_json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

class RefreshTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    testing::UseShippedRuleBooks();
    ServePost("/repos/:id/repoisos/:isoId/refresh", Served(RefreshRepoISORecord));
  }

  // Each call gets its own folder, so tests that loop pass distinct names.
  models::Repository Repo(const std::string& dir, bool auto_normalize) {
    return AddRepo(dir, dir, [&](models::RepoInfo& info) { info.AutoNormalize = auto_normalize; });
  }
  // Writes kABC at the path and adds a record carrying the two class flags; size and digest stay
  // unset so the refresh has them to fill in.
  models::RepoISO Flagged(const models::Repository& repo, const std::string& rel, bool os,
                          bool ent) {
    WriteFile(RepoPath(repo, rel), kABC);
    models::RepoISO rec;
    rec.Path = rel;
    rec.FileName = base::Base(rel);
    rec.IsOS = os;
    rec.IsEntertament = ent;
    return AddRecord(repo, rec);
  }
  // The refresh route takes no body, so an empty one is posted.
  testing::HttpReply Refresh(const models::Repository& repo, uint64_t iso,
                             const std::string& prefix = "") {
    return Post(prefix + "/repos/" + std::to_string(repo.ID) + "/repoisos/" + std::to_string(iso) +
                    "/refresh",
                "");
  }
};

TEST_F(RefreshTest, PresentFileGetsSizeAndDigestOnce) {
  const models::Repository repo = Repo("lib", false);
  const models::RepoISO rec = AddFileRecord(repo, "a/x.iso", kABC);
  // A new record starts with size -1, meaning not measured.
  ASSERT_EQ(rec.SizeBytes, -1);

  std::string log;
  testing::HttpReply r;
  // Captures stderr during the post, to find the handler's start line there.
  log = base::testing::CaptureFd(2, [&] { r = Refresh(repo, rec.ID, "/api"); });
  ASSERT_EQ(r.status, 200) << r.raw;
  // Exactly these ten keys make up the answer for a present file.
  EXPECT_EQ(Keys(r.body),
            (std::set<std::string>{"auto_normalize", "can_delete", "exists", "md5_updated",
                                   "message", "move_matched_keyword", "move_matched_type",
                                   "path_moved", "record", "size_updated"}));
  EXPECT_EQ(r.body["message"], "record metadata refreshed");
  EXPECT_EQ(r.body["exists"], true);
  EXPECT_EQ(r.body["can_delete"], false);
  EXPECT_EQ(r.body["auto_normalize"], false);
  EXPECT_EQ(r.body["path_moved"], false);
  // With automatic normalizing off no rule is consulted, so the match type is empty.
  EXPECT_EQ(r.body["move_matched_type"], "");
  EXPECT_EQ(r.body["size_updated"], true);
  EXPECT_EQ(r.body["md5_updated"], true);
  EXPECT_EQ(r.body["record"]["size_bytes"], 3);
  EXPECT_EQ(r.body["record"]["md5"], kABCMD5);
  EXPECT_EQ(FindRecord(repo, rec.ID)->MD5, kABCMD5);
  // The start line carries the method, the path as posted with its "/api" prefix, and the remote
  // address.
  EXPECT_NE(log.find("RefreshRepoISORecord: start method=POST path=/api/repos/" +
                     std::to_string(repo.ID) + "/repoisos/" + std::to_string(rec.ID) +
                     "/refresh remote=127.0.0.1"),
            std::string::npos)
      << log;

  // Size and digest are now stored, so a second refresh has nothing to fill in.
  r = Refresh(repo, rec.ID);
  EXPECT_EQ(r.body["size_updated"], false);
  EXPECT_EQ(r.body["md5_updated"], false);
  EXPECT_EQ(r.body["record"]["size_bytes"], 3);
}

TEST_F(RefreshTest, EmptyFileIsMeasuredEveryTime) {
  const models::Repository repo = Repo("lib", false);
  const models::RepoISO rec = AddFileRecord(repo, "empty.iso", "");
  for (int i = 0; i < 2; ++i) {
    const testing::HttpReply r = Refresh(repo, rec.ID);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["size_updated"], true);
    // The digest is stored once and kept, while size_updated is true on each pass: a measured size
    // of zero is not kept as known.
    EXPECT_EQ(r.body["md5_updated"], i == 0);
    EXPECT_EQ(r.body["record"]["size_bytes"], 0);
  }
}

TEST_F(RefreshTest, MissingFileAndDirectoryCanBeDeleted) {
  // Automatic normalizing is on, so once the file comes back it can be relocated by its OS flag.
  const models::Repository repo = Repo("lib", true);
  models::RepoISO gone;
  gone.Path = "a/gone.iso";
  gone.FileName = "gone.iso";
  gone.IsOS = true;
  gone = AddRecord(repo, gone);
  MakeDirs(RepoPath(repo, "a/dir.iso"));
  models::RepoISO dir;
  dir.Path = "a/dir.iso";
  dir.FileName = "dir.iso";
  dir = AddRecord(repo, dir);

  for (int i = 0; i < 2; ++i) {  // the second answer is the same, without writing
    testing::HttpReply r = Refresh(repo, gone.ID);
    ASSERT_EQ(r.status, 200) << r.raw;
    // No relocation ran, so the answer has no path_moved or match keys.
    EXPECT_EQ(Keys(r.body), (std::set<std::string>{"can_delete", "exists", "md5_updated", "message",
                                                   "record", "size_updated"}));
    EXPECT_EQ(r.body["message"], "file missing; record can be deleted");
    EXPECT_EQ(r.body["exists"], false);
    EXPECT_EQ(r.body["can_delete"], true);
    EXPECT_EQ(r.body["md5_updated"], false);
    EXPECT_EQ(r.body["size_updated"], false);
    EXPECT_EQ(r.body["record"]["is_missing"], true);
    EXPECT_TRUE(FindRecord(repo, gone.ID)->IsMissing);

    r = Refresh(repo, dir.ID);
    // A directory at the record's path is reported with the stored path's wording and is flagged
    // missing too.
    EXPECT_EQ(r.body["message"], "path is directory; record can be deleted");
    EXPECT_TRUE(FindRecord(repo, dir.ID)->IsMissing);
  }

  // The file is back: the flag goes, and the misplaced file is put in its place.
  WriteFile(RepoPath(repo, "a/gone.iso"), kABC);
  const testing::HttpReply r = Refresh(repo, gone.ID);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["record"]["is_missing"], false);
  EXPECT_EQ(r.body["path_moved"], true);
  // No rule names "gone", so the OS flag alone places the file under "OS/".
  EXPECT_EQ(r.body["record"]["path"], "OS/gone.iso");
  EXPECT_FALSE(FindRecord(repo, gone.ID)->IsMissing);
}

TEST_F(RefreshTest, MisplacedFileMovesByClassFlags) {
  const struct {
    const char* label;
    bool auto_normalize;
    const char* path;
    bool os;
    bool ent;
    const char* want_path;
    bool want_moved;
    const char* want_type;
    const char* want_keyword;
  } cases[] = {
      {"switch off", false, "in/ubuntu-24.04.iso", true, false, "in/ubuntu-24.04.iso", false, "",
       ""},
      {"rule matches", true, "in/ubuntu-24.04.iso", true, false, "OS/Linux/Ubuntu/ubuntu-24.04.iso",
       true, "ubuntu", "ubuntu"},
      {"both flags: entertainment wins", true, "in/ubuntu-24.04.iso", true, true,
       "Entertainment/ubuntu-24.04.iso", true, "Entertainment", ""},
      {"no rule: OS", true, "in/holiday.iso", true, false, "OS/holiday.iso", true, "OS", ""},
      {"already in place", true, "OS/holiday.iso", true, false, "OS/holiday.iso", false, "OS", ""},
      {"no flag", true, "in/x.iso", false, false, "in/x.iso", false, "", ""},
  };
  // Counts the cases so each one gets its own repository folder.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const models::Repository repo = Repo("lib" + std::to_string(n++), c.auto_normalize);
    const models::RepoISO rec = Flagged(repo, c.path, c.os, c.ent);
    const testing::HttpReply r = Refresh(repo, rec.ID);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["path_moved"], c.want_moved);
    EXPECT_EQ(r.body["move_matched_type"], c.want_type);
    EXPECT_EQ(r.body["move_matched_keyword"], c.want_keyword);
    EXPECT_EQ(r.body["record"]["path"], c.want_path);
    // The stored file name follows the new path's last part.
    EXPECT_EQ(r.body["record"]["filename"], base::Base(c.want_path));
    EXPECT_EQ(FindRecord(repo, rec.ID)->Path, c.want_path);
    EXPECT_EQ(ReadFile(RepoPath(repo, c.want_path)), kABC);
    // After a move nothing remains at the old path.
    if (c.want_moved) {
      EXPECT_FALSE(Exists(RepoPath(repo, c.path)));
    }
  }
}

TEST_F(RefreshTest, FailedRecordUpdateMovesTheFileBack) {
  const models::Repository repo = Repo("lib", true);
  const models::RepoISO rec = Flagged(repo, "in/holiday.iso", true, false);
  // A trigger refuses every update of a record, so the record change after the file move fails.
  ExecRepoSQL(repo,
              "CREATE TRIGGER no_update BEFORE UPDATE ON repoisos "
              "BEGIN SELECT RAISE(ABORT, 'updates refused'); END");
  const testing::HttpReply r = Refresh(repo, rec.ID);
  EXPECT_EQ(r.status, 500);
  // The trigger's message follows the relocate prefix, and the file is back at "in/" with no copy
  // under "OS/".
  EXPECT_EQ(r.body["error"], "relocate by flags failed: updates refused");
  EXPECT_EQ(ReadFile(RepoPath(repo, "in/holiday.iso")), kABC);
  EXPECT_FALSE(Exists(RepoPath(repo, "OS/holiday.iso")));
  EXPECT_EQ(FindRecord(repo, rec.ID)->Path, "in/holiday.iso");
}

// A link out of the storage root is no file of the repository: it is neither
// read nor moved, and the record is reported missing.
TEST_F(RefreshTest, LinkOutOfTheStorageRootCountsAsMissing) {
  const models::Repository repo = Repo("lib", true);
  // A folder outside the repository's storage root.
  fs::testing::TempTree outside;
  WriteFile(outside / "secret.iso", "secret");
  MakeDirs(RepoPath(repo, "a"));
  // A link inside the repository that points at the outside file.
  ASSERT_EQ(::symlink((outside / "secret.iso").c_str(), RepoPath(repo, "a/x.iso").c_str()), 0);
  models::RepoISO rec;
  rec.Path = "a/x.iso";
  rec.FileName = "x.iso";
  rec.IsOS = true;
  rec = AddRecord(repo, rec);
  const testing::HttpReply r = Refresh(repo, rec.ID);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["message"], "file missing; record can be deleted");
  const std::optional<models::RepoISO> stored = FindRecord(repo, rec.ID);
  // No digest means the outside file was never read; the path is unchanged, so it was not moved
  // either.
  EXPECT_EQ(stored->MD5, "");
  EXPECT_EQ(stored->Path, "a/x.iso");
  EXPECT_EQ(ReadFile(outside / "secret.iso"), "secret");
}

TEST_F(RefreshTest, AnswersInOrder) {
  const models::Repository repo = Repo("lib", false);
  models::RepoISO blank;
  // A path made only of slashes is refused as an empty path, as the text below shows.
  blank.Path = "//";
  blank = AddRecord(repo, blank);
  const std::string base = "/repos/" + std::to_string(repo.ID) + "/repoisos/";
  // An id of "%20" trims to empty and answers 400, while a non-numeric repository id such as "x"
  // answers 404 like an unknown one.
  ExpectPostErrors({
      {"/repos/%20/repoisos/1/refresh", "", 400, "missing id or isoId"},
      {base + "%20/refresh", "", 400, "missing id or isoId"},
      {"/repos/999/repoisos/1/refresh", "", 404, "repo not found"},
      {"/repos/x/repoisos/1/refresh", "", 404, "repo not found"},
      {base + "999/refresh", "", 404, "repo iso record not found"},
      {base + std::to_string(blank.ID) + "/refresh", "", 400,
       "invalid source path: empty repo iso path"},
  });
  // Ids are trimmed here.
  const models::RepoISO rec = AddFileRecord(repo, "x.iso", kABC);
  // Spaces encoded around the repository id are trimmed, so the refresh succeeds.
  const testing::HttpReply r = Post("/repos/%20" + std::to_string(repo.ID) + "%20/repoisos/" +
                                        std::to_string(rec.ID) + "/refresh",
                                    "");
  EXPECT_EQ(r.status, 200) << r.raw;
}

}  // namespace
}  // namespace handlers
