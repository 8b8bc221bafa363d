/*
 * Tests the start-up audit against a temporary platform. Each test inserts registry rows and,
 * where needed, builds repository databases under the platform home. It then runs the audit while
 * capturing standard error and checks the audit lines with everything up to the prefix stripped.
 * The cases cover the per-row line for each inspection outcome, location key trimming, duplicate
 * UUID and location groups, keeper choice with the switch off and on, the ascending list of
 * removed ids, and environment parsing. They also confirm that repository databases and
 * directories are never created, migrated or removed.
 */
#include "startup/repo_binding_audit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "orm/db.h"
#include "repository/testing/temp_platform.h"

namespace repository {
namespace {

using base::testing::IsOk;

namespace fs = std::filesystem;

constexpr char kPrefix[] = "RepositoryBindingAudit: ";
// Three distinct UUIDs, used as registry values and as stored metadata values in various
// combinations.
constexpr char kUUIDX[] = "11111111-1111-4111-8111-111111111111";
constexpr char kUUIDY[] = "22222222-2222-4222-8222-222222222222";
constexpr char kUUIDZ[] = "33333333-3333-4333-8333-333333333333";

class BindingAuditTest : public ::testing::Test {
 protected:
  // An internal registry row with the given fields, inserted as given.
  models::Repository AddRow(const std::string& root, const std::string& uuid, uint64_t id = 0,
                            const std::string& name = "r") {
    models::Repository repo;
    repo.ID = id;
    repo.Name = name;
    repo.RepoUUID = uuid;
    repo.RootPath = root;
    // Rows are internal with no device or database file name, so their location keys differ only
    // in the trimmed root.
    repo.IsInternal = true;
    EXPECT_THAT(platform_.main_db().Insert(repo), IsOk());
    return repo;
  }

  // A repository database at <home>/<dir>/repo.db whose metadata row has `uuid`.
  std::string MakeRepoDB(const std::string& dir, const std::string& uuid) {
    fs::create_directories(platform_.home() + "/" + dir);
    const std::string path = platform_.home() + "/" + dir + "/repo.db";
    auto db = orm::DB::Open(path);
    EXPECT_THAT(db, IsOk());
    EXPECT_THAT((*db)->AutoMigrate<models::RepoInfo>(), IsOk());
    EXPECT_THAT((*db)->AutoMigrate<models::RepoISO>(), IsOk());
    models::RepoInfo info;
    info.ID = 1;
    info.RepoUUID = uuid;
    info.Name = "stored-" + dir;
    EXPECT_THAT((*db)->Insert(info), IsOk());
    // For a blank UUID the stored column is also set to '' by a direct update, so the metadata row
    // really holds an empty UUID.
    if (uuid.empty()) {
      EXPECT_THAT((*db)->Exec("UPDATE repo_info SET repo_uuid = ''"), IsOk());
    }
    (*db)->Close();
    return path;
  }

  // The audit's lines, without the time prefix and the component name.
  std::vector<std::string> RunAudit(bool auto_delete) {
    base::Status result;
    // The audit's lines are taken from whatever is written to standard error while it runs.
    const std::string err = base::testing::CaptureFd(STDERR_FILENO, [&] {
      result = startup::AuditRepositoryBindings(platform_.registry(), auto_delete);
    });
    EXPECT_THAT(result, IsOk()) << result.message();
    return AuditLines(err);
  }

  static std::vector<std::string> AuditLines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : base::testing::SplitLines(text)) {
      const size_t at = line.find(kPrefix);
      // sizeof counts the terminating null, hence the -1; everything before the prefix and the
      // prefix itself are cut.
      if (at != std::string::npos) out.push_back(line.substr(at + sizeof(kPrefix) - 1));
    }
    return out;
  }

  static std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                           const std::string& needle) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::vector<uint64_t> RegistryIDs() {
    std::vector<uint64_t> ids;
    auto rows = platform_.main_db().Find<models::Repository>("", {}, "id ASC");
    EXPECT_THAT(rows, IsOk());
    for (const auto& r : *rows) ids.push_back(r.ID);
    return ids;
  }

  testing::TempPlatform platform_;
};

TEST_F(BindingAuditTest, EmptyRegistryLogsStartAndCompletionOnly) {
  // Both settings are checked; with an empty registry the switch changes only the start line.
  for (bool auto_delete : {false, true}) {
    const std::vector<std::string> lines = RunAudit(auto_delete);
    EXPECT_EQ(lines,
              (std::vector<std::string>{std::string("start total=0 auto_delete_duplicate_repos=") +
                                            base::FormatBool(auto_delete),
                                        "completed total=0"}));
  }
}

TEST_F(BindingAuditTest, RowWithoutDatabaseFileCreatesNothing) {
  fs::create_directories(platform_.home() + "/lib");
  models::Repository repo = AddRow("lib", kUUIDX, 0, "lib");
  const std::vector<std::string> lines = RunAudit(false);
  // Start, one row line and completion: a single row with its own location produces no group
  // lines.
  ASSERT_EQ(lines.size(), 3u);
  const std::string root = platform_.home() + "/lib";
  EXPECT_EQ(lines[1], "repo id=" + std::to_string(repo.ID) + " name=\"lib\" global_uuid=\"" +
                          kUUIDX +
                          "\" basic=false internal=true external_device=\"\" root_path=\"lib\" "
                          "dbfile=\"\" location=\"basic=false|internal=true|device=|root=lib|"
                          "dbfile=repo.db\" root_abs=" +
                          base::Quote(root) + " db_path=" + base::Quote(root + "/repo.db") +
                          " db_exists=false repo_info=missing");
  // The audit only runs stat on the missing file, so neither the file nor anything else appears in
  // the root.
  EXPECT_FALSE(fs::exists(root + "/repo.db"));
  EXPECT_TRUE(fs::is_empty(root));
}

// One row per case; the end of its audit line.
TEST_F(BindingAuditTest, PerRowFindings) {
  // A database without the metadata table.
  fs::create_directories(platform_.home() + "/notable");
  {
    // This database has only the ISO table, so loading the metadata row fails with an error rather
    // than returning "not found".
    auto db = orm::DB::Open(platform_.home() + "/notable/repo.db");
    ASSERT_THAT(db, IsOk());
    ASSERT_THAT((*db)->AutoMigrate<models::RepoISO>(), IsOk());
    (*db)->Close();
  }
  AddRow("notable", kUUIDX);
  // A metadata row with a blank UUID.
  MakeRepoDB("blank", "");
  // Blank on both sides: the UUIDs match, but the binding test rejects an empty stored UUID.
  AddRow("blank", "");
  // A root that does not resolve.
  AddRow("gone", "");
  // A bound repository.
  MakeRepoDB("good", kUUIDY);
  AddRow("good", kUUIDY);
  // A registry UUID that differs from the database's.
  MakeRepoDB("other", kUUIDX);
  AddRow("other", kUUIDZ);
  // A FIFO where the database should be is never opened.
  fs::create_directories(platform_.home() + "/fifo");
  // A FIFO passes stat, so db_exists is true, but it cannot be opened as a database.
  ASSERT_EQ(mkfifo((platform_.home() + "/fifo/repo.db").c_str(), 0644), 0);
  AddRow("fifo", "");

  const std::vector<std::string> lines = RunAudit(false);
  // Rows were inserted in this order and are audited by ascending id, so the indexes below follow
  // the setup.
  ASSERT_EQ(Matching(lines, "repo id=").size(), 6u);
  const std::vector<std::string> rows = Matching(lines, "repo id=");

  EXPECT_NE(rows[0].find(" db_exists=true inspect_error=load repo_info failed: "),
            std::string::npos)
      << rows[0];
  EXPECT_NE(rows[1].find(" repo_info_uuid=\"\" repo_info_name=\"stored-blank\" "
                         "repo_info_basic=false binding_conflict=repo_info repo_uuid is empty"),
            std::string::npos)
      << rows[1];
  // An unresolved root leaves both paths empty, so the line has no path fields at all.
  EXPECT_EQ(rows[2].find(" root_abs="), std::string::npos) << rows[2];
  EXPECT_TRUE(rows[2].ends_with(" inspect_error=repo root not found")) << rows[2];
  EXPECT_TRUE(rows[3].ends_with(" repo_info_uuid=\"" + std::string(kUUIDY) +
                                "\" repo_info_name=\"stored-good\" repo_info_basic=false "
                                "binding_status=ok"))
      << rows[3];
  EXPECT_TRUE(rows[4].ends_with(" binding_conflict=repo_uuid conflict global=\"" +
                                std::string(kUUIDZ) + "\" repo_db=\"" + kUUIDX + "\""))
      << rows[4];
  EXPECT_NE(rows[5].find(" db_exists=true inspect_error=open existing repo db failed: "),
            std::string::npos)
      << rows[5];
  // Blank UUIDs are not grouped, and every root differs, so there are no duplicate lines.
  EXPECT_EQ(Matching(lines, "duplicate global"), std::vector<std::string>{});
  EXPECT_EQ(Matching(lines, "duplicate location"), std::vector<std::string>{});

  // Nothing was created or migrated: the table-less database stays so.
  auto db = orm::DB::Open(platform_.home() + "/notable/repo.db");
  ASSERT_THAT(db, IsOk());
  // The repo_info table must still be absent, which shows the audit did not migrate the database.
  auto tables = (*db)->QueryInt64(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'repo_info'");
  ASSERT_THAT(tables, IsOk());
  EXPECT_EQ(*tables, 0);
  (*db)->Close();
  EXPECT_FALSE(fs::exists(platform_.home() + "/gone"));
}

TEST_F(BindingAuditTest, LocationKeyTrimsStoredTexts) {
  models::Repository a;
  a.RootPath = "  isos ";
  a.IsInternal = true;
  a.DBFile = "  ";
  a.ExternalDeviceName = " x ";
  EXPECT_EQ(startup::repositoryLocationKey(a),
            "basic=false|internal=true|device=x|root=isos|dbfile=repo.db");
  models::Repository b = a;
  b.RootPath = "/isos";
  EXPECT_NE(startup::repositoryLocationKey(a), startup::repositoryLocationKey(b));
}

// Two registry rows on one location (the second stored with blanks around
// its root) over a database holding kUUIDX.
struct DuplicateCase {
  const char* name;
  const char* first_uuid;
  const char* second_uuid;
  // Whether the second row is removed once the switch is on.
  bool second_deleted;  // with the switch on
};

class DuplicateLocationTest : public BindingAuditTest,
                              public ::testing::WithParamInterface<DuplicateCase> {};

// " lib " trims to "lib", so both rows share one location key and one database.
TEST_P(DuplicateLocationTest, GroupsAndRemoval) {
  const DuplicateCase& c = GetParam();
  MakeRepoDB("lib", kUUIDX);
  models::Repository first = AddRow("lib", c.first_uuid);
  models::Repository second = AddRow(" lib ", c.second_uuid);
  const std::string key = "basic=false|internal=true|device=|root=lib|dbfile=repo.db";

  // Without the switch: reported, nothing removed.
  std::vector<std::string> lines = RunAudit(false);
  std::vector<std::string> dup = Matching(lines, "duplicate location=");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0], "duplicate location=" + base::Quote(key) +
                        " repos=[id=" + std::to_string(first.ID) +
                        " global_uuid=" + base::Quote(c.first_uuid) + " repo_info_uuid=\"" +
                        kUUIDX + "\" inspect_err=\"\"; id=" + std::to_string(second.ID) +
                        " global_uuid=" + base::Quote(c.second_uuid) + " repo_info_uuid=\"" +
                        kUUIDX + "\" inspect_err=\"\"]");
  EXPECT_TRUE(Matching(lines, "auto-delete").empty());
  EXPECT_TRUE(Matching(lines, "skip auto-delete").empty());
  // Without the switch both rows stay.
  EXPECT_EQ(RegistryIDs(), (std::vector<uint64_t>{first.ID, second.ID}));

  // With the switch.
  lines = RunAudit(true);
  // KeeperFirst: only the first row matches X, so it is kept and the second goes. BothBound: both
  // match, which is ambiguous. BothBlank: neither matches X, so there is no keeper.
  if (c.second_deleted) {
    EXPECT_EQ(
        Matching(lines, "auto-deleted duplicate repo"),
        (std::vector<std::string>{"auto-deleted duplicate repo id=" + std::to_string(second.ID) +
                                  " location=" + base::Quote(key) + " keep_id=" +
                                  std::to_string(first.ID) + " keep_uuid=\"" + kUUIDX + "\""}));
    EXPECT_EQ(Matching(lines, "auto-delete removed"),
              (std::vector<std::string>{"auto-delete removed repository ids=[" +
                                        std::to_string(second.ID) + "]"}));
    EXPECT_EQ(RegistryIDs(), (std::vector<uint64_t>{first.ID}));
  } else {
    EXPECT_EQ(Matching(lines, "skip auto-delete"),
              (std::vector<std::string>{"duplicate location=" + base::Quote(key) +
                                        " detected but no unambiguous keeper found, skip "
                                        "auto-delete"}));
    EXPECT_TRUE(Matching(lines, "auto-delete removed").empty());
    EXPECT_EQ(RegistryIDs(), (std::vector<uint64_t>{first.ID, second.ID}));
  }
  // Completion counts the rows read, deleted ones included.
  EXPECT_EQ(lines.back(), "completed total=2");
  // The repository database is left alone.
  EXPECT_TRUE(fs::exists(platform_.home() + "/lib/repo.db"));
}

// Each case's name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(Cases, DuplicateLocationTest,
                         ::testing::Values(DuplicateCase{"KeeperFirst", kUUIDX, kUUIDY, true},
                                           DuplicateCase{"BothBound", kUUIDX, kUUIDX, false},
                                           DuplicateCase{"BothBlank", "", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two rows bound to the same database also share their UUID, so the UUID group lists both with
// their stored roots.
TEST_F(BindingAuditTest, BothBoundRowsAlsoShareTheirUUID) {
  MakeRepoDB("lib", kUUIDX);
  models::Repository first = AddRow("lib", kUUIDX, 0, "a");
  models::Repository second = AddRow("lib", kUUIDX, 0, "b");
  const std::vector<std::string> lines = RunAudit(false);
  EXPECT_EQ(Matching(lines, "duplicate global repo_uuid="),
            (std::vector<std::string>{
                "duplicate global repo_uuid=\"" + std::string(kUUIDX) + "\" repos=[id=" +
                std::to_string(first.ID) + " name=\"a\" root=\"lib\" dbfile=\"\"; id=" +
                std::to_string(second.ID) + " name=\"b\" root=\"lib\" dbfile=\"\"]"}));
}

// Key order visits group root=a (dropping 7) before root=b (dropping 3), so the sorted list [3 7]
// shows the removal order is not what gets logged.
TEST_F(BindingAuditTest, RemovedIDsAreListedAscending) {
  MakeRepoDB("a", kUUIDX);
  MakeRepoDB("b", kUUIDY);
  // Group "a" keeps 1 and drops 7; group "b" keeps 2 and drops 3.
  AddRow("a", kUUIDX, 1);
  AddRow("b", kUUIDY, 2);
  AddRow("b", "", 3);
  AddRow("a", "", 7);
  const std::vector<std::string> lines = RunAudit(true);
  EXPECT_EQ(Matching(lines, "auto-delete removed"),
            (std::vector<std::string>{"auto-delete removed repository ids=[3 7]"}));
  EXPECT_EQ(RegistryIDs(), (std::vector<uint64_t>{1, 2}));
}

TEST(ParseBoolEnvTest, Values) {
  constexpr char kVar[] = "DISCSHELF_TEST_BOOL_ENV";
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  // Covers trimming, case folding, each accepted word, rejected words, an empty value and an unset
  // variable.
  const Case cases[] = {{"1", true},       {"true", true},   {" TRUE ", true}, {"Yes", true},
                        {"on", true},      {"\tOn\n", true}, {"0", false},     {"false", false},
                        {"enable", false}, {"", false},      {nullptr, false}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv(kVar);
    } else {
      setenv(kVar, c.value, 1);
    }
    EXPECT_EQ(startup::parseBoolEnv(kVar), c.on) << (c.value ? c.value : "(unset)");
  }
  unsetenv(kVar);
}

TEST_F(BindingAuditTest, FromEnvReadsTheSwitch) {
  MakeRepoDB("lib", kUUIDX);
  AddRow("lib", kUUIDX);
  AddRow("lib", kUUIDY);
  // "no" runs first, so both rows still exist when " Yes " switches removal on and leaves one.
  for (const char* value : {"no", " Yes "}) {
    setenv(startup::kAutoDeleteDuplicateReposEnv, value, 1);
    base::Status result;
    const std::string err = base::testing::CaptureFd(STDERR_FILENO, [&] {
      result = startup::AuditRepositoryBindingsFromEnv(platform_.registry());
    });
    ASSERT_THAT(result, IsOk()) << result.message();
    const bool on = std::string(value) != "no";
    EXPECT_EQ(AuditLines(err).front(),
              std::string("start total=2 auto_delete_duplicate_repos=") + base::FormatBool(on));
    EXPECT_EQ(RegistryIDs().size(), on ? 1u : 2u);
  }
  // Unset, so that later tests run with the switch off.
  unsetenv(startup::kAutoDeleteDuplicateReposEnv);
}

}  // namespace
}  // namespace repository
