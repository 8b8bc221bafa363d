/*
 * Exercises the manual-edit route end to end through HandlerTest: each test creates repositories
 * and records with the fixture's helpers and writes their files under the repository. It posts to
 * the real handler and checks the reply, the stored row and the files on disk. DecisionTable
 * covers relocation on and off across types, name modes, occupied names and names other records
 * hold. The remaining tests check the log lines, the order in which failures are answered, putting
 * the file back after a refused update, and a link that leads out of the root.
 */
#include "handlers/repoisos_manual_edit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/testing/fd_capture.h"
#include "fs/testing/temp_tree.h"
#include "handlers/handler_test_util.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "models/tag.h"

namespace handlers {
namespace {

using fs::testing::Exists;
using fs::testing::ReadFile;
using fs::testing::WriteFile;

// ---- the endpoint ----

class ManualEditTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // Loads the shipped rule books so that "os" cases can match a rule; e.g. "ubuntu-24.04.iso"
    // lands in OS/Linux/Ubuntu.
    testing::UseShippedRuleBooks();
    ServePost("/repos/:id/repoisos/:isoId/manual-edit", Served(ManualEditRepoISO));
  }

  // Every repository made this way shares the directory "lib", so a test calls it at most once.
  models::Repository Repo(bool auto_normalize) {
    return AddRepo("lib", "Lib",
                   [&](models::RepoInfo& info) { info.AutoNormalize = auto_normalize; });
  }

  // The prefix is put before "/repos"; LogsStartAndDoneLines passes "/api" to reach the twin
  // route.
  testing::HttpReply Edit(const models::Repository& repo, uint64_t iso, const std::string& body,
                          const std::string& prefix = "") {
    return Post(prefix + "/repos/" + std::to_string(repo.ID) + "/repoisos/" + std::to_string(iso) +
                    "/manual-edit",
                body);
  }
  // Always sends all three keys, with empty strings for the mode and name that are not given.
  // Body("os") therefore sends an empty name_mode, which the "os" cases with want_moved true show
  // is handled as auto.
  static std::string Body(const std::string& type, const std::string& mode = "",
                          const std::string& name = "") {
    return nlohmann::json{{"target_type", type}, {"name_mode", mode}, {"manual_name", name}}.dump();
  }
};

TEST_F(ManualEditTest, DecisionTable) {
  // One row per case; want_dir and want_match are checked only when auto_normalize is on, and
  // want_match is expected as both the matched type and the matched keyword.
  const struct {
    const char* label;
    bool auto_normalize;
    const char* path;  // the record's path (its file holds "data")
    const char* type;
    const char* mode;
    const char* name;
    const char* occupied;  // a file already in the way, or ""
    const char* want_path;
    bool want_os;
    bool want_ent;
    bool want_moved;
    const char* want_dir;  // switch on: "target_dir"
    const char* want_match;
    // A path another record names, its file there (`occupied`) or missing.
    const char* held = "";
  } cases[] = {
      {"ent auto prefixes the folders", true, "Games/Action/x.iso", "entertainment", "auto", "", "",
       "Entertainment/Games_Action_x.iso", false, true, true, "Entertainment", ""},
      {"ent auto already in place", true, "Entertainment/x.iso", "entertainment", "", "", "",
       "Entertainment/x.iso", false, true, false, "Entertainment", ""},
      {"ent manual", true, "a/x.iso", "Entertainment", "manual", "Film.iso", "",
       "Entertainment/Film.iso", false, true, true, "Entertainment", ""},
      {"os without a rule", true, "a/holiday.iso", "os", "auto", "", "", "OS/holiday.iso", true,
       false, true, "OS", ""},
      {"os manual name matching a rule", true, "a/x.iso", "os", "manual", "ubuntu-24.04.iso", "",
       "OS/Linux/Ubuntu/ubuntu-24.04.iso", true, false, true, "OS/Linux/Ubuntu", "ubuntu"},
      {"others manual in its folder", true, "a/x.iso", "others", "manual", "b.iso", "", "a/b.iso",
       false, false, true, "", ""},
      {"others manual, name taken", true, "a/x.iso", "others", "manual", "b.iso", "a/b.iso",
       "a/b_1.iso", false, false, true, "", ""},
      {"others manual, name a record holds", true, "a/x.iso", "others", "manual", "b.iso",
       "a/b.iso", "a/b_1.iso", false, false, true, "", "", "a/b.iso"},
      {"others manual, name a missing record holds", true, "a/x.iso", "others", "manual", "b.iso",
       "", "a/b_1.iso", false, false, true, "", "", "a/b.iso"},
      {"off: manual, name a missing record holds", false, "a/x.iso", "others", "manual", "b.iso",
       "", "a/b_1.iso", false, false, true, "", "", "a/b.iso"},
      {"others auto stays", true, "/a//x.iso", "others", "auto", "", "", "a/x.iso", false, false,
       false, "", ""},
      {"off: flags only", false, "Games/x.iso", "entertainment", "auto", "", "", "Games/x.iso",
       false, true, false, "", ""},
      {"off: manual renames in place", false, "Games/x.iso", "os", "manual", "new name.iso", "",
       "Games/new name.iso", true, false, true, "", ""},
      {"off: manual own name", false, "Games/x.iso", "others", "manual", "x.iso", "", "Games/x.iso",
       false, false, false, "", ""},
      {"unsafe manual name", true, "a/x.iso", "others", "manual", "..\\..\\..\\evil \"1\".iso", "",
       "a/evil \"1\".iso", false, false, true, "", ""},
      {"unsafe name, switch off", false, "a/x.iso", "others", "manual", "../../../../etc/e.iso", "",
       "a/e.iso", false, false, true, "", ""},
  };
  // Numbers the per-case repositories lib0, lib1 and so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A repository of its own per case, so files of one case never meet another's.
    const std::string dir = "lib" + std::to_string(n++);
    const models::Repository repo =
        AddRepo(dir, dir, [&](models::RepoInfo& info) { info.AutoNormalize = c.auto_normalize; });
    // The record's file holds "data" and an occupying file holds "other", so later reads show
    // which file ended where.
    WriteFile(RepoPath(repo, c.path), "data");
    if (*c.occupied != '\0') WriteFile(RepoPath(repo, c.occupied), "other");
    std::optional<models::RepoISO> holder;
    // The other record is added before the edited one, so its path is already claimed when the
    // name is chosen.
    if (*c.held != '\0') {
      models::RepoISO other;
      other.Path = c.held;
      other.FileName = base::Base(c.held);
      holder = AddRecord(repo, other);
    }
    models::RepoISO rec;
    rec.Path = c.path;
    rec.FileName = "x.iso";
    // The flags start opposite to the expected ones, so equal values afterwards prove the edit
    // wrote them.
    rec.IsOS = !c.want_os;  // every case changes both flags or keeps them visibly
    rec.IsEntertament = !c.want_ent;
    // Only the "os without a rule" case names its file holiday.iso; there the stored name matches
    // its path.
    if (std::string(c.path).find("holiday") != std::string::npos) rec.FileName = "holiday.iso";
    rec = AddRecord(repo, rec);

    const testing::HttpReply r = Edit(repo, rec.ID, Body(c.type, c.mode, c.name));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["message"], "manual edit applied");
    EXPECT_EQ(r.body["auto_normalize"], c.auto_normalize);
    EXPECT_EQ(r.body["moved"], c.want_moved);
    EXPECT_EQ(r.body["repo_id"], repo.ID);
    EXPECT_EQ(r.body["iso_id"], rec.ID);
    // Replies with relocation on carry the target folder and match; replies with it off carry
    // auto_relocate and relocate_skipped instead.
    if (c.auto_normalize) {
      EXPECT_EQ(r.body["target_dir"], c.want_dir);
      EXPECT_EQ(r.body["os_matched_type"], c.want_match);
      EXPECT_EQ(r.body["os_matched_keyword"], c.want_match);
      EXPECT_FALSE(r.body.contains("relocate_skipped"));
    } else {
      EXPECT_EQ(r.body["auto_relocate"], false);
      EXPECT_EQ(r.body["relocate_skipped"], true);
      EXPECT_FALSE(r.body.contains("target_dir"));
    }

    const std::optional<models::RepoISO> stored = FindRecord(repo, rec.ID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->IsOS, c.want_os);
    EXPECT_EQ(stored->IsEntertament, c.want_ent);
    EXPECT_EQ(r.body["record"]["path"], stored->Path);
    // The path, name and tags are rewritten when relocation is on or the mode is manual. Otherwise
    // the row keeps both, e.g. "off: flags only" stays at "Games/x.iso".
    const bool rewritten = c.auto_normalize || std::string(c.mode) == "manual";
    if (rewritten) {
      EXPECT_EQ(stored->Path, c.want_path);
      const std::string name = base::Base(c.want_path);
      EXPECT_EQ(stored->FileName, name);
      EXPECT_EQ(stored->Tags, models::ExtractTagsFromFileName(name));
    } else {
      EXPECT_EQ(stored->Path, c.path);
      EXPECT_EQ(stored->FileName, rec.FileName);
    }
    // Reading "data" at the expected path shows the record's own file arrived there, not the
    // occupying one.
    EXPECT_EQ(ReadFile(RepoPath(repo, c.want_path)), "data");
    if (c.want_moved) {
      EXPECT_FALSE(Exists(RepoPath(repo, c.path)));
    }
    if (*c.occupied != '\0') {
      EXPECT_EQ(ReadFile(RepoPath(repo, c.occupied)), "other");
    }
    if (holder) {
      const std::optional<models::RepoISO> kept = FindRecord(repo, holder->ID);
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(kept->Path, c.held);
      // The other record keeps its path, and its file exists only in the rows that placed one.
      EXPECT_EQ(Exists(RepoPath(repo, c.held)), *c.occupied != '\0');
    }
  }
}

TEST_F(ManualEditTest, LogsStartAndDoneLines) {
  const models::Repository repo = Repo(true);
  const models::RepoISO rec = AddFileRecord(repo, "in/ubuntu-22.04.iso", "u");
  // Captures file descriptor 2, where the log lines are expected.
  std::string log = base::testing::CaptureFd(
      2, [&] { EXPECT_EQ(Edit(repo, rec.ID, Body("os"), "/api").status, 200); });
  const std::string id = std::to_string(repo.ID), iso = std::to_string(rec.ID);
  EXPECT_NE(log.find("ManualEditRepoISO: start method=POST path=/api/repos/" + id + "/repoisos/" +
                     iso + "/manual-edit remote=127.0.0.1"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("ManualEditRepoISO: done repo=" + id + " iso=" + iso +
               " type=os mode=auto moved=true source=\"" + RepoPath(repo, "in/ubuntu-22.04.iso") +
               "\" final=\"OS/Linux/Ubuntu/ubuntu-22.04.iso\""),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("matchType=\"ubuntu\" keyword=\"ubuntu\""), std::string::npos) << log;

  // Added without the info callback; the expected log line shows auto_normalize=false, so the
  // reply takes the flags-only path.
  const models::Repository off = AddRepo("off", "Off");
  const models::RepoISO rec2 = AddFileRecord(off, "x.iso", "x");
  log = base::testing::CaptureFd(2, [&] { EXPECT_EQ(Edit(off, rec2.ID, Body("os")).status, 200); });
  EXPECT_NE(log.find("ManualEditRepoISO: skipped auto relocation repo=" + std::to_string(off.ID) +
                     " iso=" + std::to_string(rec2.ID) + " auto_normalize=false"),
            std::string::npos)
      << log;
}

// Each request is built to fail at one step while carrying later faults too. "not json" against
// repository 999 still answers "repo not found", "abc" as isoId answers "repo iso record not
// found", a record without a file answers "source file not found", and a file name ".." answers
// "current file name is empty".
TEST_F(ManualEditTest, AnswersInOrder) {
  const models::Repository repo = Repo(true);
  const models::RepoISO present = AddFileRecord(repo, "a/x.iso", "x");
  models::RepoISO gone;
  gone.Path = "a/gone.iso";
  gone.FileName = "gone.iso";
  gone = AddRecord(repo, gone);
  models::RepoISO dotdot;
  dotdot.Path = "a/x.iso";
  dotdot.FileName = "..";
  dotdot = AddRecord(repo, dotdot);
  // Lacks an isoId on purpose; appending "/manual-edit" gives the empty-isoId case.
  const std::string base = "/repos/" + std::to_string(repo.ID) + "/repoisos/";
  ExpectPostErrors({
      {"/repos//repoisos/1/manual-edit", Body("os"), 400, "missing id or isoId"},
      {base + "/manual-edit", Body("os"), 400, "missing id or isoId"},
      {"/repos/999/repoisos/1/manual-edit", "not json", 404, "repo not found"},
      {"/repos/%20" + std::to_string(repo.ID) + "/repoisos/1/manual-edit", Body("os"), 404,
       "repo not found"},
      {base + "999/manual-edit", "not json", 404, "repo iso record not found"},
      {base + "abc/manual-edit", Body("os"), 404, "repo iso record not found"},
      {base + std::to_string(present.ID) + "/manual-edit", "", 400, "invalid request"},
      {base + std::to_string(present.ID) + "/manual-edit", "[1]", 400, "invalid request"},
      {base + std::to_string(present.ID) + "/manual-edit", Body("disk"), 400,
       "target_type must be os, entertainment or others"},
      {base + std::to_string(gone.ID) + "/manual-edit", Body("os"), 400, "source file not found"},
      {base + std::to_string(dotdot.ID) + "/manual-edit", Body("os", "manual", "n.iso"), 400,
       "current file name is empty"},
  });
  // None of the failed requests moved the file or changed the row.
  EXPECT_EQ(ReadFile(RepoPath(repo, "a/x.iso")), "x");  // nothing changed on the way
  EXPECT_EQ(FindRecord(repo, present.ID)->Path, "a/x.iso");
}

// A record update that fails after the file moved takes the file back to
// where the record still names it, in both branches.
TEST_F(ManualEditTest, FailedUpdateMovesTheFileBack) {
  for (const bool auto_normalize : {true, false}) {
    SCOPED_TRACE(auto_normalize);
    const std::string dir = auto_normalize ? "on" : "off";
    const models::Repository repo =
        AddRepo(dir, dir, [&](models::RepoInfo& info) { info.AutoNormalize = auto_normalize; });
    const models::RepoISO rec = AddFileRecord(repo, "a/x.iso", "keep");
    // Refuses every UPDATE on repoisos, so the row update fails after the file has already moved.
    ExecRepoSQL(repo,
                "CREATE TRIGGER no_update BEFORE UPDATE ON repoisos "
                "BEGIN SELECT RAISE(ABORT, 'updates refused'); END");

    const testing::HttpReply r = Edit(repo, rec.ID, Body("entertainment", "manual", "y.iso"));
    EXPECT_EQ(r.status, 500);
    // Both branches report the trigger's message, behind their own prefix.
    EXPECT_EQ(r.body["error"], std::string(auto_normalize ? "update repo iso failed: "
                                                          : "update repo iso record failed: ") +
                                   "updates refused");
    // The file is back at "a/x.iso", no copy is left at either target, and the row keeps its path
    // and flags.
    EXPECT_EQ(ReadFile(RepoPath(repo, "a/x.iso")), "keep");
    EXPECT_FALSE(Exists(RepoPath(repo, "Entertainment/y.iso")));
    EXPECT_FALSE(Exists(RepoPath(repo, "a/y.iso")));
    const std::optional<models::RepoISO> stored = FindRecord(repo, rec.ID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Path, "a/x.iso");
    EXPECT_FALSE(stored->IsEntertament);
  }
}

// A link that leads out of the repository is never moved.
TEST_F(ManualEditTest, LinkOutOfTheRootIsNotMoved) {
  const models::Repository repo = Repo(true);
  fs::testing::TempTree outside;
  WriteFile(outside / "secret.iso", "secret");
  fs::testing::MakeDirs(RepoPath(repo, "a"));
  // "a/x.iso" is a link to a file outside the repository.
  ASSERT_EQ(::symlink((outside / "secret.iso").c_str(), RepoPath(repo, "a/x.iso").c_str()), 0);
  models::RepoISO rec;
  rec.Path = "a/x.iso";
  rec.FileName = "x.iso";
  rec = AddRecord(repo, rec);
  const testing::HttpReply r = Edit(repo, rec.ID, Body("os"));
  EXPECT_EQ(r.status, 500) << r.raw;
  // The refusal comes from the move step; the outside file and the row are left as they were.
  EXPECT_EQ(r.body["error"], "move file failed: path out of root");
  EXPECT_EQ(ReadFile(outside / "secret.iso"), "secret");
  EXPECT_EQ(FindRecord(repo, rec.ID)->Path, "a/x.iso");
}

}  // namespace
}  // namespace handlers
