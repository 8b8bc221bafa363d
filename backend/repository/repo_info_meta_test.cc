/*
 * Tests the metadata row life cycle through a table of cases, each run against a repository
 * database of its own. A case seeds zero, one or two rows and runs an ensure, an ensure inside a
 * transaction, a preset, or a preset followed by an ensure. The test then checks the error text,
 * the stored row, the returned row, and whether updated_at still holds the seed stamp. Further
 * tests cover the empty table, UUID format and uniqueness, type normalization, the rule book
 * binding merge, and ensures racing on separate connections to one new file.
 */
#include "repository/repo_info_meta.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/status_matchers.h"
#include "models/flags_json.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"

using base::testing::IsOk;

namespace repository {
namespace {

using repository::testing::TempPlatform;

// Stamp of seeded rows: a row still carrying it was not written.
constexpr const char* kSeedStamp = "2001-02-03 04:05:06+00:00";
constexpr const char* kNewUUID = "<new v4>";

// The version digit 4 and a variant digit of 8, 9, a or b must sit at fixed positions. Upper-case
// hex fails the match.
bool IsV4UUID(const std::string& s) {
  static const std::regex kPattern(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, kPattern);
}

// A metadata row as seeded into, or expected from, a repository database.
struct Row {
  // The defaults describe a non-basic row at the current schema with every switch off, so a case
  // lists only the fields that differ.
  uint64_t id = 1;
  const char* uuid = "U-1";
  const char* name = "disc";
  bool basic = false;
  bool add = false;
  bool del = false;
  bool autonorm = false;
  bool md5 = false;
  bool size = false;
  bool move = false;
  // 3 is the current version, so a default seed needs no upgrade step.
  int64_t schema = 3;
  const char* flags = "{}";
};

// The registry row fields a case controls. Id 7 shows up only in the "repo-<id>" fallback name.
struct Registry {
  uint64_t id = 7;
  const char* uuid = "U-1";
  const char* name = "disc";
  bool basic = false;
};

// kEnsureInTx hands the ensure a Tx. kPresetThenEnsure checks that a later ensure overrides preset
// buttons.
enum class Action { kEnsure, kEnsureInTx, kPreset, kPresetThenEnsure };

struct Case {
  const char* label;
  std::optional<Row> seed = std::nullopt;    // nullopt: empty "repo_info"
  std::optional<Row> second = std::nullopt;  // a further seeded row
  Registry registry = {};
  Action action = Action::kEnsure;
  const char* type = "";        // the preset's repository type
  const char* error = nullptr;  // expected error text; nullptr: success
  Row want = {};                // the stored row afterwards (uuid kNewUUID: a fresh v4)
  bool written = true;          // whether the stored row was written
};

// Inserts with raw SQL and puts the fixed stamp into both timestamps, so any later write can be
// detected through updated_at.
void Seed(orm::DB& db, const Row& r) {
  auto st = db.Exec(
      "INSERT INTO repo_info (id, repo_uuid, name, basic, add_button, delete_button, "
      "auto_normalize, show_md5, show_size, single_move, schema_version, flags_json, "
      "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {orm::ToValue(r.id), orm::ToValue(std::string(r.uuid)), orm::ToValue(std::string(r.name)),
       orm::ToValue(r.basic), orm::ToValue(r.add), orm::ToValue(r.del), orm::ToValue(r.autonorm),
       orm::ToValue(r.md5), orm::ToValue(r.size), orm::ToValue(r.move), orm::ToValue(r.schema),
       orm::ToValue(std::string(r.flags)), std::string(kSeedStamp), std::string(kSeedStamp)});
  // An ASSERT in a helper returns only from Seed; the calling test goes on afterwards.
  ASSERT_THAT(st, IsOk()) << st.status().message();
}

// Compares every column except the timestamps. Timestamps are checked separately through
// StoredStamp and CreatedAt.
void ExpectRow(const models::RepoInfo& got, const Row& want) {
  EXPECT_EQ(got.ID, want.id);
  // For this wanted value, only the v4 format is checked, since a fresh UUID is random.
  if (std::string(want.uuid) == kNewUUID) {
    EXPECT_TRUE(IsV4UUID(got.RepoUUID)) << got.RepoUUID;
  } else {
    EXPECT_EQ(got.RepoUUID, want.uuid);
  }
  EXPECT_EQ(got.Name, want.name);
  EXPECT_EQ(got.Basic, want.basic) << "basic";
  EXPECT_EQ(got.AddButton, want.add) << "add_button";
  EXPECT_EQ(got.DeleteButton, want.del) << "delete_button";
  EXPECT_EQ(got.AutoNormalize, want.autonorm) << "auto_normalize";
  EXPECT_EQ(got.ShowMD5, want.md5) << "show_md5";
  EXPECT_EQ(got.ShowSize, want.size) << "show_size";
  EXPECT_EQ(got.SingleMove, want.move) << "single_move";
  EXPECT_EQ(got.SchemaVersion, want.schema);
  EXPECT_EQ(got.FlagsJSON, want.flags);
}

// A failed query returns its message in angle brackets. That text never equals kSeedStamp, so a
// missing row reads as written.
std::string StoredStamp(orm::DB& db, uint64_t id) {
  auto text = db.QueryText("SELECT updated_at FROM repo_info WHERE id = ?", {orm::ToValue(id)});
  return text.ok() ? *text : "<" + text.status().message() + ">";
}

// Switch sets used below, in the column order add, del, auto, md5, size, move.
constexpr Row kBasicDefaults = {.name = "基础仓库",
                                .basic = true,
                                .add = true,
                                .del = true,
                                .md5 = true,
                                .size = true,
                                .move = true};

// The cases run in order inside one test. Each gets its own directory and database file, so no
// case sees another's row.
const Case kCases[] = {
    // --- missing row: built from the registry row ---
    {.label = "missing row, non-basic registry: trimmed uuid and name, switches off",
     .registry = {.id = 12, .uuid = " R-1 ", .name = "  Disc  "},
     .want = {.uuid = "R-1", .name = "Disc"}},
    {.label = "missing row, basic registry without uuid or name",
     .registry = {.id = 1, .uuid = "", .name = "", .basic = true},
     .want =
         [] {
           // A lambda is used because a designated initializer cannot start from kBasicDefaults
           // and change one field.
           Row r = kBasicDefaults;
           r.uuid = kNewUUID;
           return r;
         }()},
    {.label = "missing row, unnamed non-basic registry row is repo-<id>",
     .registry = {.id = 12, .uuid = "U-1", .name = " "},
     .want = {.name = "repo-12"}},
    // --- schema versions ---
    {.label = "schema 0 goes to 3 without touching a switch",
     .seed = Row{.autonorm = true, .schema = 0},
     .want = {.autonorm = true}},
    {.label = "negative schema on a basic row goes to 3, upgrade switches stay off",
     .seed = Row{.basic = true, .add = true, .del = true, .schema = -4},
     .registry = {.basic = true},
     .want = {.basic = true, .add = true, .del = true}},
    {.label = "schema 1 basic turns md5, size and single_move on",
     .seed = Row{.basic = true, .add = true, .del = true, .schema = 1},
     .registry = {.basic = true},
     .want = {.basic = true, .add = true, .del = true, .md5 = true, .size = true, .move = true}},
    {.label = "schema 1 where only the registry row is basic",
     .seed = Row{.schema = 1},
     .registry = {.basic = true},
     .want = {.add = true, .del = true, .md5 = true, .size = true, .move = true}},
    {.label = "schema 1 non-basic changes only the version", .seed = Row{.schema = 1}, .want = {}},
    {.label = "schema 2 basic turns only single_move on",
     .seed = Row{.basic = true, .add = true, .del = true, .schema = 2},
     .registry = {.basic = true},
     .want = {.basic = true, .add = true, .del = true, .move = true}},
    {.label = "schema 3 with every rule met writes nothing",
     .seed = Row{.md5 = true},
     .want = {.md5 = true},
     .written = false},
    {.label = "schema 7 stays 7 and nothing is written",
     .seed = Row{.schema = 7},
     .want = {.schema = 7},
     .written = false},
    {.label = "schema 1 basic upgraded inside a transaction",
     .seed = Row{.basic = true, .add = true, .del = true, .schema = 1},
     .registry = {.basic = true},
     .action = Action::kEnsureInTx,
     .want = {.basic = true, .add = true, .del = true, .md5 = true, .size = true, .move = true}},
    // --- uuid and name ---
    {.label = "blank row uuid takes the trimmed registry uuid",
     .seed = Row{.uuid = "   "},
     .registry = {.uuid = " X-1 "},
     .want = {.uuid = "X-1"}},
    {.label = "blank row and registry uuid give a new v4 uuid",
     .seed = Row{.uuid = ""},
     .registry = {.uuid = "\t"},
     .want = {.uuid = kNewUUID}},
    {.label = "padded row uuid is kept as stored",
     .seed = Row{.uuid = " Y-1 "},
     .registry = {.uuid = "Z-1"},
     .want = {.uuid = " Y-1 "},
     .written = false},
    {.label = "blank name takes the trimmed registry name",
     .seed = Row{.name = " \t"},
     .registry = {.name = " Shelf "},
     .want = {.name = "Shelf"}},
    {.label = "blank name of a basic repository without registry name",
     .seed = Row{.name = "", .basic = true, .add = true, .del = true},
     .registry = {.name = "", .basic = true},
     .want = {.name = "基础仓库", .basic = true, .add = true, .del = true}},
    {.label = "padded name is kept exactly",
     .seed = Row{.name = "  keep  "},
     .want = {.name = "  keep  "},
     .written = false},
    // --- flags_json ---
    {.label = "blank flags_json becomes {}", .seed = Row{.flags = "  "}, .want = {.flags = "{}"}},
    {.label = "flags_json null is kept",
     .seed = Row{.flags = "null"},
     .want = {.flags = "null"},
     .written = false},
    {.label = "flags_json array is kept",
     .seed = Row{.flags = "[1,2]"},
     .want = {.flags = "[1,2]"},
     .written = false},
    {.label = "broken flags_json is kept",
     .seed = Row{.flags = "{\"a\":"},
     .want = {.flags = "{\"a\":"},
     .written = false},
    // --- buttons follow the registry row's basic flag ---
    {.label = "buttons off for a non-basic registry row, row basic flag kept",
     .seed = Row{.basic = true, .add = true, .del = true},
     .want = {.basic = true}},
    {.label = "buttons on for a basic registry row",
     .seed = Row{},
     .registry = {.basic = true},
     .want = {.add = true, .del = true}},
    // --- broken singleton ---
    {.label = "two rows violate the singleton",
     .seed = Row{},
     .second = Row{.id = 2, .uuid = "U-2"},
     .error = "repo_info singleton violated: found 2 rows"},
    {.label = "one row with another id",
     .seed = Row{.id = 5},
     .error = "repo_info singleton id mismatch: got 5 want 1"},
    // --- presets by repository type ---
    {.label = "preset os on a new repository",
     .action = Action::kPreset,
     .type = "os",
     .want = {.autonorm = true,
              .flags = R"({"rulebook_name":"default-os-relocation","rulebook_version":"v1"})"}},
    {.label = "preset none written in capitals with blanks",
     .action = Action::kPreset,
     .type = "  NONE ",
     .want = {.add = true,
              .del = true,
              .md5 = true,
              .size = true,
              .move = true,
              .flags = R"({"rulebook_name":"noop","rulebook_version":"v1"})"}},
    {.label = "blank preset type means os",
     .action = Action::kPreset,
     .type = " ",
     .want = {.autonorm = true,
              .flags = R"({"rulebook_name":"default-os-relocation","rulebook_version":"v1"})"}},
    {.label = "preset keeps other flags keys and exact integers",
     .seed = Row{.flags = R"({"z":18446744073709551615,"legacy_base_iso_done":true,)"
                          R"("a":-9223372036854775808,"n":{"y":1,"x":12345678901234567}})"},
     .action = Action::kPreset,
     .type = "none",
     .want = {.add = true,
              .del = true,
              .md5 = true,
              .size = true,
              .move = true,
              .flags = R"({"a":-9223372036854775808,"legacy_base_iso_done":true,)"
                       R"("n":{"x":12345678901234567,"y":1},"rulebook_name":"noop",)"
                       R"("rulebook_version":"v1","z":18446744073709551615})"}},
    {.label = "preset os already in place writes nothing",
     .seed = Row{.autonorm = true,
                 .flags = R"({"rulebook_name":"default-os-relocation","rulebook_version":"v1"})"},
     .action = Action::kPreset,
     .type = "os",
     .want = {.autonorm = true,
              .flags = R"({"rulebook_name":"default-os-relocation","rulebook_version":"v1"})"},
     .written = false},
    {.label = "preset none: a padded noop binding counts as equal and stays",
     .seed = Row{.md5 = true,
                 .size = true,
                 .move = true,
                 .flags = R"({"rulebook_name":" noop ","rulebook_version":"v1"})"},
     .action = Action::kPreset,
     .type = "none",
     .want = {.add = true,
              .del = true,
              .md5 = true,
              .size = true,
              .move = true,
              .flags = R"({"rulebook_name":" noop ","rulebook_version":"v1"})"}},
    {.label = "preset over flags_json null starts from an empty object",
     .seed = Row{.flags = "null"},
     .action = Action::kPreset,
     .type = "none",
     .want = {.add = true,
              .del = true,
              .md5 = true,
              .size = true,
              .move = true,
              .flags = R"({"rulebook_name":"noop","rulebook_version":"v1"})"}},
    {.label = "unknown preset type fails after the row was created",
     .action = Action::kPreset,
     .type = "dvd",
     .error = "must be one of: none, os",
     .want = {}},
    {.label = "next ensure after preset none turns the buttons back off",
     .action = Action::kPresetThenEnsure,
     .type = "none",
     .want = {.md5 = true,
              .size = true,
              .move = true,
              .flags = R"({"rulebook_name":"noop","rulebook_version":"v1"})"}},
};

class RepoInfoEnsureTest : public ::testing::Test {
 protected:
  TempPlatform platform_;
};

TEST_F(RepoInfoEnsureTest, StateMachine) {
  // Numbers the per-case directories and database files.
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ++n;
    // Each case has a repository database of its own.
    models::Repository repo;
    repo.ID = c.registry.id;
    repo.RepoUUID = c.registry.uuid;
    repo.Name = c.registry.name;
    repo.Basic = c.registry.basic;
    repo.IsInternal = true;
    const std::string dir = "case" + std::to_string(n);
    std::filesystem::create_directories(platform_.home() + "/" + dir);
    // A basic repository gets an absolute root under the platform home; the others keep the
    // relative directory name.
    repo.RootPath = repo.Basic ? platform_.home() + "/" + dir : dir;
    repo.DBFile = dir + ".db";

    // The case's database is made here, as a first database.
    auto opened = openRepoScopedDB(platform_.registry(), repo, RepoDBOpening::kFirst);
    ASSERT_THAT(opened, IsOk()) << opened.status().message();
    orm::DB& db = *opened->db;
    if (c.seed) Seed(db, *c.seed);
    if (c.second) Seed(db, *c.second);

    base::Status status;
    std::optional<models::RepoInfo> returned;
    switch (c.action) {
      case Action::kEnsure: {
        auto info = EnsureRepoInfoFromRepository(db, repo);
        status = info.status();
        if (info.ok()) returned = *info;
        break;
      }
      case Action::kEnsureInTx: {
        // A Tx is a connection but not a DB, so the ensure runs its read-and-insert in this
        // transaction instead of opening one.
        status = db.Transaction([&](orm::Tx& tx) {
          auto info = EnsureRepoInfoFromRepository(tx, repo);
          if (info.ok()) returned = *info;
          return info.status();
        });
        break;
      }
      case Action::kPreset:
        status = applyRepoInfoPresetByType(platform_.registry(), repo, c.type);
        break;
      case Action::kPresetThenEnsure: {
        status = applyRepoInfoPresetByType(platform_.registry(), repo, c.type);
        if (!status.ok()) break;
        // The registry row is non-basic in this case, so this ensure turns the preset's buttons
        // off again.
        auto info = EnsureRepoInfoFromRepository(db, repo);
        status = info.status();
        if (info.ok()) returned = *info;
        break;
      }
    }

    // Error cases check the message, and that no seeded row had its stamp overwritten by a partial
    // write.
    if (c.error) {
      EXPECT_EQ(status.message(), c.error);
      if (c.seed) {
        EXPECT_EQ(StoredStamp(db, c.seed->id), kSeedStamp) << "seeded row written";
      }
      if (c.second) {
        EXPECT_EQ(StoredStamp(db, c.second->id), kSeedStamp);
      }
      // With a seeded row there is nothing more to check. Without one (the unknown preset type),
      // the row created before the failure is checked below.
      if (c.seed) continue;
    } else {
      ASSERT_THAT(status, IsOk()) << status.message();
    }

    auto stored = loadRepoInfoSingleton(db);
    ASSERT_THAT(stored, IsOk()) << stored.status().message();
    ASSERT_TRUE(stored->has_value()) << "no row stored";
    ExpectRow(**stored, c.want);
    // Only the ensure actions produce a returned row; preset actions check the stored row alone.
    if (returned) {
      ExpectRow(*returned, c.want);
      // Needed for fresh UUIDs: ExpectRow then checks only the format, and this ties the returned
      // UUID to the stored one.
      EXPECT_EQ(returned->RepoUUID, (*stored)->RepoUUID);
    }
    if (c.seed) {
      // A changed updated_at is taken as the sign of a write. Seeded cases marked written=false
      // must leave the stamp untouched.
      EXPECT_EQ(StoredStamp(db, 1) != kSeedStamp, c.written) << "written";
    } else {
      // Created rows have no seed stamp to compare, so a set CreatedAt shows the insert stored its
      // timestamp.
      EXPECT_FALSE((*stored)->CreatedAt.IsZero());
    }
  }
}

// A database just opened has the table but no row; loading must give nullopt with an ok status.
TEST(RepoInfoSingletonTest, EmptyTableIsNotFoundWithoutError) {
  TempPlatform platform;
  models::Repository repo;
  repo.RootPath = "empty";
  repo.IsInternal = true;
  std::filesystem::create_directories(platform.home() + "/empty");
  auto opened = openRepoScopedDB(platform.registry(), repo);
  ASSERT_THAT(opened, IsOk()) << opened.status().message();
  auto loaded = loadRepoInfoSingleton(*opened->db);
  ASSERT_THAT(loaded, IsOk()) << loaded.status().message();
  EXPECT_FALSE(loaded->has_value());
}

TEST(NewRepoUUIDTest, VersionFourVariantBitsAndDistinct) {
  std::set<std::string> seen;
  // 256 draws must all match the v4 pattern and be pairwise distinct.
  for (int i = 0; i < 256; ++i) {
    auto uuid = newRepoUUID();
    ASSERT_THAT(uuid, IsOk()) << uuid.status().message();
    EXPECT_TRUE(IsV4UUID(*uuid)) << *uuid;
    seen.insert(*uuid);
  }
  EXPECT_EQ(seen.size(), 256u);
  // A tab is trimmed like a space, and the kept value is returned rather than replaced by a new
  // UUID.
  auto kept = repositoryOrNewUUID("  keep-me\t");
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(*kept, "keep-me");
}

TEST(NormalizeCreateRepoTypeTest, Cases) {
  struct {
    const char* in;
    const char* want;  // nullptr: the error
  } cases[] = {
      {"", "os"},       {"  ", "os"},     {"os", "os"},
      {" OS ", "os"},   {"none", "none"}, {"\tNoNe\n", "none"},
      {"dvd", nullptr}, {"o s", nullptr}, {"nones", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalizeCreateRepoType(c.in);
    if (c.want) {
      ASSERT_THAT(got, IsOk()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_EQ(got.status().message(), "must be one of: none, os") << c.in;
      // The error kind is checked too, not only the message text.
      EXPECT_TRUE(got.status().Is(base::ErrorKind::kInvalid));
    }
  }
}

// A null info returns false. The table covers blank and broken text starting from an empty object,
// a padded version counting as equal, a non-string name being replaced, and nested keys being
// re-sorted on rewrite.
TEST(SetRepoRulebookBindingTest, Cases) {
  EXPECT_FALSE(setRepoRulebookBindingOnInfo(nullptr, "noop", "v1"));
  struct {
    const char* flags;
    bool changed;
    const char* want;
  } cases[] = {
      {"", true, R"({"rulebook_name":"noop","rulebook_version":"v1"})"},
      {"{broken", true, R"({"rulebook_name":"noop","rulebook_version":"v1"})"},
      {R"({"rulebook_name":"noop","rulebook_version":" v1 "})", false,
       R"({"rulebook_name":"noop","rulebook_version":" v1 "})"},
      {R"({"rulebook_name":1,"rulebook_version":"v1"})", true,
       R"({"rulebook_name":"noop","rulebook_version":"v1"})"},
      {R"({"rulebook_version":"v2","rulebook_name":"noop","b":[1,{"d":2,"c":3}]})", true,
       R"({"b":[1,{"c":3,"d":2}],"rulebook_name":"noop","rulebook_version":"v1"})"},
  };
  for (const auto& c : cases) {
    models::RepoInfo info;
    info.FlagsJSON = c.flags;
    EXPECT_EQ(setRepoRulebookBindingOnInfo(&info, "noop", "v1"), c.changed) << c.flags;
    EXPECT_EQ(info.FlagsJSON, c.want) << c.flags;
  }
}

}  // namespace
}  // namespace repository

namespace repository {
namespace {

// Ensures of one repository running at once, each on a connection of its own
// to the same new database file (a creation and listings, say): every one
// succeeds, and all give the one row that ends up stored.
TEST(RepoInfoEnsureRaceTest, ConcurrentEnsuresAllSucceedWithTheSameRow) {
  TempPlatform platform;
  // Repeating the race over 20 fresh databases makes overlapping read-and-insert attempts more
  // likely to occur.
  constexpr int kDatabases = 20;
  constexpr int kEnsurers = 6;
  int inserted_total = 0;
  for (int d = 0; d < kDatabases; ++d) {
    SCOPED_TRACE(d);
    // A blank registry UUID: each ensure that inserts draws a UUID of its own.
    models::Repository repo = platform.AddInternalRepo("race" + std::to_string(d), "race");
    auto paths = resolveRepoDBPath(platform.registry(), repo);
    ASSERT_THAT(paths, IsOk()) << paths.status().message();
    {
      // Creates and migrates the file, and closes the handle at the end of the block before the
      // racing handles open.
      auto opened = openRepoScopedDB(platform.registry(), repo);  // creates and migrates the file
      ASSERT_THAT(opened, IsOk()) << opened.status().message();
    }
    // One handle per thread, so each ensure runs on a connection of its own.
    std::vector<std::shared_ptr<orm::DB>> handles;
    for (int e = 0; e < kEnsurers; ++e) {
      auto db = orm::DB::Open(paths->db_path);
      ASSERT_THAT(db, IsOk()) << db.status().message();
      handles.push_back(*db);
    }
    // Each result starts as an error, so a thread that never assigned its result fails the check
    // below.
    std::vector<base::StatusOr<models::RepoInfo>> results(
        kEnsurers, base::StatusOr<models::RepoInfo>(base::InternalError("not run")));
    // One byte per thread: the bits of a std::vector<bool> share words, and
    // threads writing neighbouring bits would race.
    std::vector<char> wrote(kEnsurers, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int e = 0; e < kEnsurers; ++e) {
      threads.emplace_back([&, e] {
        // Each thread waits until all have started, so the ensures begin as close together as
        // possible.
        ++ready;
        while (ready < kEnsurers) std::this_thread::yield();
        bool w = false;
        results[e] = EnsureRepoInfoFromRepository(*handles[e], repo, &w);
        wrote[e] = w ? 1 : 0;
      });
    }
    for (std::thread& t : threads) t.join();
    auto stored = loadRepoInfoSingleton(*handles[0]);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    for (int e = 0; e < kEnsurers; ++e) {
      ASSERT_THAT(results[e], IsOk()) << results[e].status().message();
      // Every thread returns the stored UUID. With a blank registry UUID, a thread that lost the
      // insert must have taken up the winner's row instead of keeping its own freshly drawn UUID.
      EXPECT_EQ(results[e]->RepoUUID, (*stored)->RepoUUID);
      EXPECT_EQ(results[e]->Name, "race");
      // `wrote` covers both inserts and saves. The total must reach at least one per database,
      // since each empty database needs one insert.
      if (wrote[e]) ++inserted_total;
    }
  }
  // One insert per database at least; the others took the row up.
  EXPECT_GE(inserted_total, kDatabases);
}

}  // namespace
}  // namespace repository
