/*
 * Exercises MoveSingleRepoISO end to end by posting to a test server: the fixture registers the
 * route, builds a source repository with the single-move switch on and a target repository, and
 * writes records and their files through the HandlerTest helpers. The tests cover a successful
 * move that keeps the stored path, file mode and record fields, the order in which the handler's
 * checks answer, the undoing of database and file steps that fail, the post-index pipeline of a
 * target that normalizes automatically, and a copy onto a separate small tmpfs. Each test that
 * needs several repositories gives them distinct folder names, so no state carries between cases.
 */
#include "handlers/repoisos_move.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "base/tracker.h"
#include "fs/testing/temp_tree.h"
#include "fs/testing/test_mounts.h"
#include "handlers/handler_test_util.h"
#include "models/repo_info.h"
#include "models/repoiso.h"

namespace handlers {
namespace {

using base::testing::IsOk;
using fs::testing::Exists;
using fs::testing::ListDir;
using fs::testing::MakeDirs;
using fs::testing::PermBits;
using fs::testing::ReadFile;
using fs::testing::WriteFile;

// Shares the test server, the repository helpers and the mount holder among the move tests.
class MoveTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // Loads the shipped rule books before the route is served, so a target that normalizes
    // automatically has rules to place files by.
    testing::UseShippedRuleBooks();
    // Only the plain path is registered, yet the tests that post under "/api" reach the same
    // handler and get the same answers.
    ServePost("/repos/:id/repoisos/:isoId/move", Served(MoveSingleRepoISO));
  }

  // A repository that allows single moves, and one to move into.
  models::Repository Source(const std::string& dir = "src") {
    // SingleMove must be on, or the handler answers 403 before it looks up the record; the
    // "closed" repository in ChecksInOrder is added without it for that reason.
    return AddRepo(dir, dir, [](models::RepoInfo& info) { info.SingleMove = true; });
  }
  // Defaults to a target that does not normalize, in folder "dst"; loops pass their own folder
  // names so each case gets fresh repositories.
  models::Repository Target(bool auto_normalize = false, const std::string& dir = "dst") {
    return AddRepo(dir, dir, [&](models::RepoInfo& info) { info.AutoNormalize = auto_normalize; });
  }
  // The prefix selects the "/api" twin; the target id is sent as a JSON number, as the request
  // struct decodes it into a uint64_t.
  testing::HttpReply Move(const models::Repository& from, uint64_t iso, uint64_t to,
                          const std::string& prefix = "") {
    return Post(
        prefix + "/repos/" + std::to_string(from.ID) + "/repoisos/" + std::to_string(iso) + "/move",
        nlohmann::json{{"target_repo_id", to}}.dump());
  }
  // Reads every record of the repository ordered by id; a failed query is reported as a failed
  // expectation and yields an empty list, so a size check after it fails instead of reading bad
  // memory.
  std::vector<models::RepoISO> Records(const models::Repository& repo) {
    auto rows = OpenRepo(repo).db->Find<models::RepoISO>("", {}, "id");
    EXPECT_THAT(rows, IsOk()) << rows.status().message();
    return rows.ok() ? *rows : std::vector<models::RepoISO>{};
  }

  // After a failed move: the file "a/x.iso" and its record at the source,
  // no record and no file at the target.
  void ExpectStillAtSource(const models::Repository& src, const models::Repository& dst,
                           const models::RepoISO& rec) {
    // "image" is the content every failing test writes through AddFileRecord at "a/x.iso".
    EXPECT_EQ(ReadFile(RepoPath(src, "a/x.iso")), "image");
    EXPECT_TRUE(FindRecord(src, rec.ID).has_value());
    EXPECT_TRUE(Records(dst).empty());
    // An empty listing shows that neither the moved file nor any partial copy stayed in the target
    // folder.
    EXPECT_TRUE(ListDir(RepoPath(dst, "a")).empty());
  }

 protected:
  // Holds the read-only folders and the tmpfs mount that the failure and cross-file-system tests
  // set up.
  fs::testing::TestMounts mounts_;
};

TEST_F(MoveTest, MovesRecordAndFileKeepingThePath) {
  const models::Repository src = Source();
  const models::Repository dst = Target();
  // The record's stored path has blanks around it; another file sits at the
  // trimmed path and must stay where it is.
  WriteFile(RepoPath(src, "  a/b/x.iso "), "image", 0640);
  WriteFile(RepoPath(src, "a/b/x.iso"), "another record's file", 0644);
  models::RepoISO rec;
  rec.UUID = "u-1";
  rec.FileName = "x.iso";
  rec.Path = "  a/b/x.iso ";  // file and new record both use the stored path
  rec.IsOS = true;
  rec.MD5 = "0123456789abcdef0123456789abcdef";
  rec.Tags = "t";
  rec = AddRecord(src, rec);
  // Writes a zero size straight into the row, bypassing AddRecord, so the test shows how a zero
  // size is carried into the target record.
  ExecRepoSQL(src, "UPDATE repoisos SET size_bytes = 0 WHERE id = " + std::to_string(rec.ID));

  // Posted under "/api" to show the twin route performs the full move.
  const testing::HttpReply r = Move(src, rec.ID, dst.ID, "/api");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["message"], "single repo iso moved");
  EXPECT_EQ(r.body["source_repo_id"], src.ID);
  EXPECT_EQ(r.body["target_repo_id"], dst.ID);
  EXPECT_EQ(r.body["source_repo_iso_id"], rec.ID);
  // The answer echoes the stored path with its blanks, not a trimmed form.
  EXPECT_EQ(r.body["path"], "  a/b/x.iso ");
  EXPECT_EQ(r.body["target_auto_normalize"], false);
  EXPECT_EQ(r.body["target_normalize_async"], false);
  // Echoes the source repository's single-move switch, which Source() turned on.
  EXPECT_EQ(r.body["single_move_source_enable"], true);

  EXPECT_FALSE(FindRecord(src, rec.ID).has_value());
  EXPECT_FALSE(Exists(RepoPath(src, "  a/b/x.iso ")));
  // The file at the trimmed path keeps its content, which shows the move resolved the untrimmed
  // stored path and did not touch a neighbour.
  EXPECT_EQ(ReadFile(RepoPath(src, "a/b/x.iso")), "another record's file");
  EXPECT_FALSE(Exists(RepoPath(dst, "a/b/x.iso")));
  EXPECT_EQ(ReadFile(RepoPath(dst, "  a/b/x.iso ")), "image");
  // The mode written at 0640 is kept at the target, so the file arrives with its own permission
  // bits rather than a default mode.
  EXPECT_EQ(PermBits(RepoPath(dst, "  a/b/x.iso ")), 0640u);

  const std::vector<models::RepoISO> moved = Records(dst);
  ASSERT_EQ(moved.size(), 1u);
  // The id in the answer must be the single row now in the target, not the source id.
  EXPECT_EQ(r.body["target_repo_iso_id"], moved[0].ID);
  EXPECT_EQ(r.body["target_repo_iso"]["id"], moved[0].ID);
  EXPECT_EQ(moved[0].Path, "  a/b/x.iso ");
  EXPECT_EQ(moved[0].UUID, "u-1");
  EXPECT_EQ(moved[0].FileName, "x.iso");
  EXPECT_TRUE(moved[0].IsOS);
  EXPECT_EQ(moved[0].MD5, rec.MD5);
  EXPECT_EQ(moved[0].Tags, "t");
  EXPECT_EQ(moved[0].SizeBytes, -1);  // a zero size is stored as "not measured"
  EXPECT_EQ(r.body["target_repo_iso"]["size_bytes"], -1);
}

// Each bad request is built to pass every earlier check and fail at exactly one, so the list pins
// the order of the checks; for example "closed" with record 999 gets 403, because the switch is
// tested before the missing record is looked up.
TEST_F(MoveTest, ChecksInOrder) {
  const models::Repository src = Source();
  const models::Repository dst = Target();
  const models::Repository closed = AddRepo("closed", "Closed");  // single_move off
  // A repository row whose folder does not exist, so opening its database fails with "repo root
  // not found".
  const models::Repository nowhere = platform_.AddInternalRepo("nowhere", "Nowhere", "", false);

  const models::RepoISO ok = AddFileRecord(src, "ok.iso", "ok");
  models::RepoISO blank;
  // A path of blanks trims to nothing and is refused as empty.
  blank.Path = "   ";
  blank = AddRecord(src, blank);
  models::RepoISO escape;
  // Resolves above the repository root, so path resolution refuses it.
  escape.Path = "../escape.iso";
  escape = AddRecord(src, escape);
  models::RepoISO gone;
  // A record with no file behind it, giving 404 at the stat step.
  gone.Path = "gone.iso";
  gone = AddRecord(src, gone);
  // A directory sits at the record's path, so the stat step answers 400.
  MakeDirs(RepoPath(src, "dir.iso"));
  models::RepoISO dir;
  dir.Path = "dir.iso";
  dir = AddRecord(src, dir);
  const models::RepoISO dup_rec = AddFileRecord(src, "dup.iso", "src");
  models::RepoISO there;
  there.Path = "dup.iso";
  // A target record with the same path makes the move answer 409 and name this record's id.
  there = AddRecord(dst, there);
  // The target's record spells the same path with a leading "/".
  const models::RepoISO dup_slash_rec = AddFileRecord(src, "dup2.iso", "src");
  models::RepoISO there_slash;
  there_slash.Path = "/dup2.iso";
  there_slash = AddRecord(dst, there_slash);
  const models::RepoISO file_rec = AddFileRecord(src, "file.iso", "src");
  // A target file with no record still blocks the move with 409.
  WriteFile(RepoPath(dst, "file.iso"), "dst");
  const models::RepoISO dirt_rec = AddFileRecord(src, "dirt.iso", "src");
  // A directory at the target path gets its own 409 text.
  MakeDirs(RepoPath(dst, "dirt.iso"));
  const models::RepoISO link_rec = AddFileRecord(src, "link.iso", "src");
  // The link points at nothing, yet it still counts as an existing file, so the check does not
  // follow links to decide that the path is taken.
  ASSERT_EQ(::symlink("nothing-here", RepoPath(dst, "link.iso").c_str()), 0);

  const std::string s = std::to_string(src.ID);
  auto url = [](const std::string& repo, const std::string& iso) {
    return "/repos/" + repo + "/repoisos/" + iso + "/move";
  };
  auto to = [](uint64_t id) { return nlohmann::json{{"target_repo_id", id}}.dump(); };
  const std::string okid = std::to_string(ok.ID);
  // Blank ids, including "%20" which decodes to a space and trims to empty, answer first; a body
  // that is empty, negative or a string fails decoding, while 0 or an absent field decodes and is
  // refused as missing; the same-repository check answers before any database is opened, which is
  // why "nowhere" moved into itself gets 400 and not a root error.
  ExpectPostErrors({
      {url("", okid), to(dst.ID), 400, "missing id or isoId"},
      {url(s, "%20"), to(dst.ID), 400, "missing id or isoId"},
      {url(s, okid), "", 400, "invalid request"},
      {url(s, okid), R"({"target_repo_id": -1})", 400, "invalid request"},
      {url(s, okid), R"({"target_repo_id": "2"})", 400, "invalid request"},
      {url(s, okid), R"({"target_repo_id": 0})", 400, "target_repo_id required"},
      {url(s, okid), R"({"other": 1})", 400, "target_repo_id required"},
      {url("999", okid), to(dst.ID), 404, "source repo not found"},
      // Before any database is opened: the row's folder does not exist.
      {url(std::to_string(nowhere.ID), "1"), to(nowhere.ID), 400,
       "target repo must be different from source repo"},
      {url(std::to_string(nowhere.ID), "1"), to(dst.ID), 400,
       "prepare source repo db failed: repo root not found"},
      {url(std::to_string(closed.ID), "999"), to(dst.ID), 403,
       "single move is disabled for this repository"},
      {url(s, "999"), to(dst.ID), 404, "source repo iso record not found"},
      {url(s, okid), to(999), 404, "target repo not found"},
      {url(s, okid), to(nowhere.ID), 400, "prepare target repo db failed: repo root not found"},
      {url(s, std::to_string(blank.ID)), to(dst.ID), 400, "source repo iso path is empty"},
      {url(s, std::to_string(escape.ID)), to(dst.ID), 400,
       "resolve source path failed: path out of root"},
      {url(s, std::to_string(gone.ID)), to(dst.ID), 404, "source iso file not found"},
      {url(s, std::to_string(dir.ID)), to(dst.ID), 400, "source path is a directory"},
      {url(s, std::to_string(file_rec.ID)), to(dst.ID), 409,
       "target repo file already exists for same path"},
      {url(s, std::to_string(dirt_rec.ID)), to(dst.ID), 409,
       "target repo directory occupies same file path"},
      {url(s, std::to_string(link_rec.ID)), to(dst.ID), 409,
       "target repo file already exists for same path"},
  });

  // Kept out of the list above because these answers also carry "target_repo_iso_id"; both the
  // exact path and the spelling with a leading "/" must be found as the same path.
  for (const auto& [source, held] :
       {std::pair{dup_rec, there}, std::pair{dup_slash_rec, there_slash}}) {
    const testing::HttpReply r = Move(src, source.ID, dst.ID);
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.body["error"], "target repo record already exists for same path");
    EXPECT_EQ(r.body["target_repo_iso_id"], held.ID);
  }

  // Nothing moved on the way.
  EXPECT_EQ(Records(src).size(), 10u);
  // Ten source rows were added above (ok, blank, escape, gone, dir, dup, dup2, file, dirt, link)
  // and two target rows; the counts show no check moved or removed anything.
  EXPECT_EQ(Records(dst).size(), 2u);
  EXPECT_EQ(ReadFile(RepoPath(src, "ok.iso")), "ok");
  // The target file that blocked the move keeps its own content.
  EXPECT_EQ(ReadFile(RepoPath(dst, "file.iso")), "dst");
}

// A failure at each step after the checks undoes what the move had done.
TEST_F(MoveTest, FailedStepsLeaveEverythingAtTheSource) {
  // Each case makes one database refuse one statement through a trigger.
  const struct {
    const char* label;
    bool on_target;  // which database refuses
    const char* trigger;
    const char* error;
  } cases[] = {
      {"insert", true, "BEFORE INSERT", "insert target record failed: refused"},
      {"source delete", false, "BEFORE DELETE", "delete source record failed: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh repositories per case keep one case's trigger out of the next.
    const models::Repository src = Source(std::string("src-") + c.label);
    const models::Repository dst = Target(false, std::string("dst-") + c.label);
    const models::RepoISO rec = AddFileRecord(src, "a/x.iso", "image");
    // RAISE(ABORT, 'refused') fails the statement, so the answer's text is the step's prefix
    // followed by "refused"; the source delete runs only after the target insert, its commit and
    // the file move, so that case shows all three undone.
    ExecRepoSQL(c.on_target ? dst : src,
                std::string("CREATE TRIGGER refuse ") + c.trigger +
                    " ON repoisos BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const testing::HttpReply r = Move(src, rec.ID, dst.ID);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body["error"], c.error);
    ExpectStillAtSource(src, dst, rec);
  }
}

// A file move that fails: into a read-only target folder (nothing arrives),
// and out of a read-only source folder (for root the file is copied across
// the bind mount and only its removal fails: the copy goes again).
TEST_F(MoveTest, FailedFileMoveRemovesTheTargetRecord) {
  // First the target folder is read-only, then the source folder.
  for (const bool source_side : {false, true}) {
    SCOPED_TRACE(source_side ? "read-only source folder" : "read-only target folder");
    const std::string side = source_side ? "source" : "target";
    const models::Repository src = Source("src-" + side);
    const models::Repository dst = Target(false, "dst-" + side);
    const models::RepoISO rec = AddFileRecord(src, "a/x.iso", "image");
    std::string why;
    // The folder "a" that holds the file is made read-only on the side under test; the test stops
    // if the environment cannot do that.
    ASSERT_TRUE(mounts_.MakeReadOnly(RepoPath(source_side ? src : dst, "a"), &why))
        << "cannot make a read-only folder here: " << why;
    const testing::HttpReply r = Move(src, rec.ID, dst.ID);
    EXPECT_EQ(r.status, 500) << r.raw;
    // Checks only the prefix, since the text after it depends on which system call failed.
    EXPECT_EQ(r.body["error"].get<std::string>().rfind("move iso file failed: ", 0), 0u) << r.raw;
    // The exact text, naming the remove call and the source path, is pinned only when running as
    // root.
    if (source_side && geteuid() == 0) {
      EXPECT_EQ(r.body["error"], "move iso file failed: remove " + RepoPath(src, "a/x.iso") +
                                     ": read-only file system");
    }
    // The target record inserted before the file move must be gone again, and the file back at the
    // source.
    ExpectStillAtSource(src, dst, rec);
  }
}

TEST_F(MoveTest, TargetThatNormalizesStartsThePipeline) {
  const models::Repository src = Source();
  const models::Repository dst = Target(/*auto_normalize=*/true);
  // Three bytes of content, so the measured size below is 3.
  const models::RepoISO rec = AddFileRecord(src, "in/ubuntu-24.04-desktop-amd64.iso", "abc");
  const testing::HttpReply r = Move(src, rec.ID, dst.ID);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["target_auto_normalize"], true);
  EXPECT_EQ(r.body["target_normalize_async"], true);
  // The pipeline runs after the answer is sent, so the test waits up to two minutes for the global
  // tracker to go idle before it reads the target.
  ASSERT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(2)));

  const std::vector<models::RepoISO> rows = Records(dst);
  ASSERT_EQ(rows.size(), 1u);
  // The pipeline has moved the file from "in/" to the folder its rules pick for this name.
  EXPECT_EQ(rows[0].Path, "OS/Linux/Ubuntu/ubuntu-24.04-desktop-amd64.iso");
  EXPECT_EQ(rows[0].SizeBytes, 3);
  // The same digest the refresh tests name kABCMD5 for the content "abc".
  EXPECT_EQ(rows[0].MD5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ReadFile(RepoPath(dst, rows[0].Path)), "abc");
}

// The target root on a file system of its own: the file is copied across.
TEST_F(MoveTest, AcrossFileSystems) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string why;
  // The tmpfs is mounted on the folder before Target() creates the "dst" repository, so the target
  // root lies on a file system of its own, limited to 1 MiB.
  ASSERT_TRUE(mounts_.MountTmpfs(base::Join({home(), "dst"}), "size=1m,mode=0755", &why)) << why;
  const models::Repository src = Source();
  const models::Repository dst = Target();
  // 100 KiB fits well inside the 1 MiB file system.
  const std::string content(100 * 1024, 'z');
  WriteFile(RepoPath(src, "a/x.iso"), content, 0604);
  const models::RepoISO rec = AddFileRecord(src, "a/x.iso", content);
  // Sets 0604 again after AddFileRecord so that the mode checked at the target is the one the file
  // has when it is moved.
  chmod(RepoPath(src, "a/x.iso").c_str(), 0604);
  // 2 << 20 bytes is 2 MiB, twice what the tmpfs holds.
  const models::RepoISO big = AddFileRecord(src, "a/big.iso", std::string(2 << 20, 'b'));

  testing::HttpReply r = Move(src, rec.ID, dst.ID);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(ReadFile(RepoPath(dst, "a/x.iso")), content);
  EXPECT_EQ(PermBits(RepoPath(dst, "a/x.iso")), 0604u);
  EXPECT_FALSE(Exists(RepoPath(src, "a/x.iso")));
  // Only the moved file is in the target folder, with no temporary file beside it.
  EXPECT_EQ(ListDir(RepoPath(dst, "a")), std::vector<std::string>{"x.iso"});

  // More than the file system holds: the copy fails, and nothing of the
  // attempt stays at the target.
  r = Move(src, big.ID, dst.ID);
  EXPECT_EQ(r.status, 500) << r.raw;
  // The copy's failure text carries the system's "no space left on device" message.
  EXPECT_NE(r.raw.find("no space left on device"), std::string::npos) << r.raw;
  // The source file keeps all 2 MiB.
  EXPECT_EQ(ReadFile(RepoPath(src, "a/big.iso")).size(), 2u << 20);
  EXPECT_TRUE(FindRecord(src, big.ID).has_value());
  // The partial copy of the large file was removed.
  EXPECT_EQ(ListDir(RepoPath(dst, "a")), std::vector<std::string>{"x.iso"});
  const std::vector<models::RepoISO> rows = Records(dst);
  ASSERT_EQ(rows.size(), 1u);
  // The target still holds only the record of the first, successful move.
  EXPECT_EQ(rows[0].Path, "a/x.iso");
}

}  // namespace
}  // namespace handlers
