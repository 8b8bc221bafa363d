/*
 * Tests the two start-up steps against a temporary platform that has a main database and a basic
 * repository. The main test copies a messy legacy list, then checks that a second start changes
 * nothing. Other cases cover an empty list, malformed or non-boolean flags, rollback on a refused
 * insert, a refused backfill mark, lookup and open errors, and the choice of backfill candidates.
 * The fixture wraps BasicRepoAccess for seeding flags, legacy rows and records. RunStep captures
 * standard error until the step and any background backfill finish, so tests can match the logged
 * lines.
 */
#include "startup/legacy_migration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "base/tracker.h"
#include "legacy/isos.h"
#include "models/flags_json.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "repository/basic_repository.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"
#include "startup/testing/basic_repo_access.h"

namespace startup {
namespace {

using base::testing::IsOk;
using repository::testing::TempPlatform;
using ::testing::Not;

constexpr const char* kHelloMD5 = "b1946ac92492d2347c6235b4d2611184";  // "hello\n"
// Each flag timestamp must match this pattern whole: a date, a "T", a time to the second and a
// trailing "Z".
const std::regex kStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

class LegacyMigrationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Waits for every tracked background job, such as the backfill, before the temporary platform
    // is destroyed.
    EXPECT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(2)));
  }

  repository::RepoDatabase OpenBasic() { return access_.OpenBasic(); }
  void SeedFlags(const std::string& flags) { access_.SeedFlags(flags); }
  std::string FlagsText() { return access_.FlagsText(); }
  void AddLegacy(const std::string& path, const std::string& filename = "",
                 const std::string& tags = "") {
    access_.AddLegacy(path, filename, tags);
  }

  // Returns the record after Insert so callers can read the ID it was given, as the first test
  // does for present_id.
  models::RepoISO AddRecord(models::RepoISO record) {
    repository::RepoDatabase scoped = OpenBasic();
    EXPECT_THAT(scoped.db->Insert(record), IsOk());
    return record;
  }

  // Keyed by the path exactly as stored, untrimmed, so the spaced record keeps its blanks in the
  // key.
  std::map<std::string, models::RepoISO> RecordsByPath() {
    repository::RepoDatabase scoped = OpenBasic();
    auto rows = scoped.db->Find<models::RepoISO>();
    EXPECT_THAT(rows, IsOk());
    std::map<std::string, models::RepoISO> out;
    if (rows.ok()) {
      for (const models::RepoISO& r : *rows) out[r.Path] = r;
    }
    return out;
  }

  void WriteHomeFile(const std::string& rel, const std::string& content) {
    // The platform home is the basic repository's root: a legacy path of home + "/sub/a.iso"
    // normalizes to "sub/a.iso".
    const std::filesystem::path p = platform_.home() + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  // One start-up run of the step, with everything it logged (the background
  // backfill included, which is waited for).
  std::vector<std::string> RunStep(base::Status* status) {
    // Captures file descriptor 2. The wait sits inside the capture so that the backfill's
    // "NormalizePipeline:" lines are included.
    const std::string out = base::testing::CaptureFd(2, [&] {
      *status = MigrateLegacyBaseISOsOnce(platform_.registry());
      EXPECT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(2)));
    });
    return base::testing::SplitLines(out);
  }

  static bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
    // Matches on the end of each line, so whatever the logger writes before the message does not
    // matter.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.ends_with(want); });
  }
  static int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }

  std::string Prefix() const {
    // Mirrors the "basic_repo_id=... db=..." part that every MigrateLegacyBaseISOsOnce log line
    // contains.
    return "basic_repo_id=" + std::to_string(basic_.ID) + " db=" + access_.BasicDBPath();
  }

  TempPlatform platform_;
  // Declared after platform_ and before basic_, because members are initialized in declaration
  // order: access_ needs the platform, and basic_ binds to access_.basic().
  testing::BasicRepoAccess access_{platform_};
  const models::Repository& basic_ = access_.basic();
};

TEST_F(LegacyMigrationTest, MessyLegacyListCopiedOnceAcrossTwoStarts) {
  // Another writer's keys, which both steps must keep.
  SeedFlags(R"({"rulebook_version":"v1","rulebook_name":"noop","zz":{"b":2,"a":[1,2]}})");
  // Already in the catalogue: one record without a digest (a backfill
  // candidate of another origin), one complete record stored with blanks
  // around its path.
  WriteHomeFile("present/e.iso", "hello\n");
  models::RepoISO present;
  present.FileName = "e.iso";
  present.Path = "present/e.iso";
  present.SizeBytes = 6;
  const uint64_t present_id = AddRecord(present).ID;
  models::RepoISO spaced;
  spaced.FileName = "spaced.iso";
  // The blanks around this path test the trimming in LoadPresentPaths.
  spaced.Path = " spaced.iso ";
  spaced.MD5 = kHelloMD5;
  spaced.SizeBytes = 6;
  AddRecord(spaced);

  WriteHomeFile("sub/a.iso", "hello\n");
  WriteHomeFile("rel/b.iso", "hello\n");
  const std::string home = platform_.home();
  AddLegacy(home + "/sub/a.iso", "  a.iso ");  // created: sub/a.iso
  AddLegacy("sub\\a.iso");                     // skipped: same path
  AddLegacy("./sub//a.iso");                   // skipped: same path
  AddLegacy("rel/b.iso", "", " x,y ");         // created: name from the path, tags kept
  AddLegacy("/elsewhere/c.iso");               // skipped: outside the root
  AddLegacy(home);                             // skipped: the root itself
  AddLegacy("../d.iso");                       // skipped
  AddLegacy("a/../../b.iso");                  // skipped
  AddLegacy("   ");                            // skipped: empty
  AddLegacy("present/e.iso");                  // skipped: in the catalogue
  AddLegacy("spaced.iso");                     // skipped: in the catalogue, trimmed
  legacy::ISOs full;
  full.UUID = "U-12";
  full.FileName = "F.iso";
  full.Path = "win\\dir\\f.iso";
  full.MountPath = "/mnt/f";
  full.MD5 = "0123456789abcdef0123456789abcdef";
  full.Tags = "t1";
  full.IsMounted = true;
  ASSERT_THAT(platform_.main_db().Insert(full), IsOk());  // created, fields kept; no file

  base::Status st;
  std::vector<std::string> log = RunStep(&st);
  ASSERT_THAT(st, IsOk()) << st.message();
  // Of the 12 legacy rows, 3 are created (sub/a.iso, rel/b.iso, win\dir\f.iso) and the other 9 are
  // skipped.
  EXPECT_TRUE(HasLine(
      log, "MigrateLegacyBaseISOsOnce: done " + Prefix() + " migrated=3 skipped=9 total_legacy=12"))
      << ::testing::PrintToString(log);
  // present/e.iso (no digest) and the three new records (size not measured).
  EXPECT_TRUE(HasLine(
      log, "MigrateLegacyBaseISOsOnce: metadata backfill scheduled " + Prefix() + " rows=4"))
      << ::testing::PrintToString(log);
  // The four candidates go to a single background job, so the pipeline starts exactly once.
  EXPECT_EQ(CountContaining(log, "NormalizePipeline: start"), 1) << ::testing::PrintToString(log);

  std::map<std::string, models::RepoISO> records = RecordsByPath();
  ASSERT_EQ(records.size(), 5u);
  const models::RepoISO& a = records.at("sub/a.iso");
  EXPECT_EQ(a.FileName, "a.iso");
  EXPECT_EQ(a.Tags, "a");
  EXPECT_EQ(a.SizeBytes, 6);  // filled by the backfill
  EXPECT_EQ(a.MD5, kHelloMD5);
  const models::RepoISO& b = records.at("rel/b.iso");
  EXPECT_EQ(b.FileName, "b.iso");
  EXPECT_EQ(b.Tags, "x,y");
  EXPECT_EQ(b.SizeBytes, 6);
  EXPECT_EQ(b.MD5, kHelloMD5);
  const models::RepoISO& f = records.at("win/dir/f.iso");
  EXPECT_EQ(f.UUID, "U-12");
  EXPECT_EQ(f.FileName, "F.iso");
  EXPECT_EQ(f.MountPath, "/mnt/f");
  EXPECT_EQ(f.MD5, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(f.Tags, "t1");
  EXPECT_TRUE(f.IsMounted);
  EXPECT_FALSE(f.IsMissing);
  EXPECT_EQ(f.SizeBytes, -1);  // its file does not exist
  // The existing record was matched by its path and left in place, not replaced by a copy.
  EXPECT_EQ(records.at("present/e.iso").ID, present_id);
  EXPECT_EQ(records.at("present/e.iso").MD5, kHelloMD5);  // other origins count too

  const std::string text = FlagsText();
  const nlohmann::json flags = nlohmann::json::parse(text);
  EXPECT_EQ(flags.dump(), text);  // compact, keys in ascending order
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_migrated"], true);
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_migrated_count"], 3);
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_skipped_count"], 9);
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_source"], "legacy_base_isos_table");
  EXPECT_TRUE(std::regex_match(flags["legacy_base_iso_to_repoisos_migrated_at"].get<std::string>(),
                               kStamp));
  EXPECT_EQ(flags["legacy_base_iso_repoisos_metadata_backfill_done"], true);
  EXPECT_EQ(flags["legacy_base_iso_repoisos_metadata_backfill_count"], 4);
  EXPECT_TRUE(std::regex_match(
      flags["legacy_base_iso_repoisos_metadata_backfill_at"].get<std::string>(), kStamp));
  EXPECT_EQ(flags["rulebook_name"], "noop");
  EXPECT_EQ(flags["rulebook_version"], "v1");
  EXPECT_EQ(flags["zz"], nlohmann::json::parse(R"({"a":[1,2],"b":2})"));
  // There are 11 keys: 3 seeded by the other writer, 5 from the migration and 3 from the backfill.
  EXPECT_EQ(flags.size(), 11u);

  // Second start: a new legacy row and a new unmeasured record change nothing.
  AddLegacy("new/g.iso");
  // This record has neither an MD5 nor a size, so it would be a backfill candidate if the done
  // mark did not stop the step.
  models::RepoISO later;
  later.FileName = "later.iso";
  later.Path = "later.iso";
  AddRecord(later);
  log = RunStep(&st);
  ASSERT_THAT(st, IsOk()) << st.message();
  EXPECT_TRUE(
      HasLine(log, "MigrateLegacyBaseISOsOnce: skipped, migration already applied " + Prefix()))
      << ::testing::PrintToString(log);
  EXPECT_TRUE(HasLine(log, "MigrateLegacyBaseISOsOnce: metadata backfill skipped " + Prefix()))
      << ::testing::PrintToString(log);
  EXPECT_EQ(CountContaining(log, "NormalizePipeline:"), 0) << ::testing::PrintToString(log);
  // There are 6 records: the earlier 5 plus the later one. The new legacy row "new/g.iso" was not
  // copied.
  EXPECT_EQ(RecordsByPath().size(), 6u);
  // The flags are unchanged byte for byte, showing that neither step wrote anything on the second
  // start.
  EXPECT_EQ(FlagsText(), text);
  // The legacy list is read, never changed.
  EXPECT_EQ(*platform_.main_db().Count<legacy::ISOs>(), 13);
}

TEST_F(LegacyMigrationTest, EmptyLegacyListStillMarksMigration) {
  base::Status st;
  std::vector<std::string> log = RunStep(&st);
  ASSERT_THAT(st, IsOk()) << st.message();
  EXPECT_TRUE(HasLine(
      log, "MigrateLegacyBaseISOsOnce: done " + Prefix() + " migrated=0 skipped=0 total_legacy=0"))
      << ::testing::PrintToString(log);
  EXPECT_TRUE(HasLine(
      log, "MigrateLegacyBaseISOsOnce: metadata backfill scheduled " + Prefix() + " rows=0"))
      << ::testing::PrintToString(log);
  // No candidates means no handle is opened and no job is started.
  EXPECT_EQ(CountContaining(log, "NormalizePipeline: start"), 0);
  const nlohmann::json flags = nlohmann::json::parse(FlagsText());
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_migrated"], true);
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_migrated_count"], 0);
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_skipped_count"], 0);
  EXPECT_EQ(flags["legacy_base_iso_repoisos_metadata_backfill_count"], 0);

  log = RunStep(&st);
  ASSERT_THAT(st, IsOk()) << st.message();
  EXPECT_TRUE(
      HasLine(log, "MigrateLegacyBaseISOsOnce: skipped, migration already applied " + Prefix()));
  EXPECT_TRUE(HasLine(log, "MigrateLegacyBaseISOsOnce: metadata backfill skipped " + Prefix()));
}

TEST_F(LegacyMigrationTest, FlagsThatAreNotAnObjectStartEmpty) {
  // Covers JSON null, an array, text that does not parse, and a JSON string. Each pass re-seeds
  // the flags, which clears the marks left by the previous pass.
  for (const char* seeded : {"null", "[1,2]", "{broken", "\"text\""}) {
    SCOPED_TRACE(seeded);
    SeedFlags(seeded);
    base::Status st;
    RunStep(&st);
    ASSERT_THAT(st, IsOk()) << st.message();
    const nlohmann::json flags = nlohmann::json::parse(FlagsText());
    std::vector<std::string> keys;
    for (const auto& [k, v] : flags.items()) keys.push_back(k);
    // Exactly the eight step keys, in ascending order, with nothing kept from the seeded value.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "legacy_base_iso_repoisos_metadata_backfill_at",
                        "legacy_base_iso_repoisos_metadata_backfill_count",
                        "legacy_base_iso_repoisos_metadata_backfill_done",
                        "legacy_base_iso_to_repoisos_migrated",
                        "legacy_base_iso_to_repoisos_migrated_at",
                        "legacy_base_iso_to_repoisos_migrated_count",
                        "legacy_base_iso_to_repoisos_skipped_count",
                        "legacy_base_iso_to_repoisos_source",
                    }));
  }
}

TEST_F(LegacyMigrationTest, MarksCountOnlyWhenLiterallyTrue) {
  // A text "true" and the number 1 are not the mark: both steps run.
  SeedFlags(R"({"legacy_base_iso_to_repoisos_migrated":"true",)"
            R"("legacy_base_iso_repoisos_metadata_backfill_done":1})");
  AddLegacy("one.iso");
  base::Status st;
  std::vector<std::string> log = RunStep(&st);
  ASSERT_THAT(st, IsOk()) << st.message();
  EXPECT_TRUE(HasLine(
      log, "MigrateLegacyBaseISOsOnce: done " + Prefix() + " migrated=1 skipped=0 total_legacy=1"));
  EXPECT_TRUE(HasLine(
      log, "MigrateLegacyBaseISOsOnce: metadata backfill scheduled " + Prefix() + " rows=1"));
  // The copy ran even though a mark-like value was present.
  EXPECT_EQ(RecordsByPath().count("one.iso"), 1u);
}

TEST_F(LegacyMigrationTest, FailedInsertRollsBackEverything) {
  AddLegacy("a.iso");
  AddLegacy("b.iso");
  SeedFlags(R"({"rulebook_name":"noop"})");
  // Makes every insert into repoisos abort, so the batch insert inside MigrateInTx fails.
  access_.ExecBasicSQL(
      "CREATE TRIGGER no_insert BEFORE INSERT ON repoisos "
      "BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
  base::Status st;
  std::vector<std::string> log = RunStep(&st);
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_EQ(st.message(),
            "migrate legacy base isos failed: insert migrated repoisos failed: insert refused");
  // Nothing is logged, because the error returns before either outcome line is written.
  EXPECT_EQ(CountContaining(log, "MigrateLegacyBaseISOsOnce:"), 0);
  EXPECT_EQ(FlagsText(), R"({"rulebook_name":"noop"})");  // no mark: the backfill did not run
  EXPECT_TRUE(RecordsByPath().empty());

  access_.ExecBasicSQL("DROP TRIGGER no_insert");
  log = RunStep(&st);  // the next start tries again
  ASSERT_THAT(st, IsOk()) << st.message();
  // The retry copies both rows, because the rollback left no records and no mark behind.
  EXPECT_TRUE(HasLine(log, "migrated=2 skipped=0 total_legacy=2"));
  EXPECT_EQ(RecordsByPath().size(), 2u);
}

TEST_F(LegacyMigrationTest, BackfillFailureKeepsMigration) {
  AddLegacy("a.iso");
  SeedFlags("{}");
  // Refuses only the backfill's save of the metadata row.
  access_.ExecBasicSQL(
      "CREATE TRIGGER no_backfill_mark BEFORE UPDATE ON repo_info "
      "WHEN NEW.flags_json LIKE '%metadata_backfill%' "
      "BEGIN SELECT RAISE(ABORT, 'update refused'); END");
  base::Status st;
  std::vector<std::string> log = RunStep(&st);
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_EQ(st.message(),
            "schedule legacy base metadata backfill failed: save metadata backfill flags failed: "
            "update refused");
  // The copy was committed and logged before the scheduling failed, so it stays.
  EXPECT_TRUE(HasLine(
      log, "MigrateLegacyBaseISOsOnce: done " + Prefix() + " migrated=1 skipped=0 total_legacy=1"));
  // The failure happened before any background job was started.
  EXPECT_EQ(CountContaining(log, "NormalizePipeline:"), 0);
  EXPECT_EQ(RecordsByPath().size(), 1u);
  const nlohmann::json flags = nlohmann::json::parse(FlagsText());
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_migrated"], true);
  EXPECT_FALSE(flags.contains("legacy_base_iso_repoisos_metadata_backfill_done"));
}

TEST_F(LegacyMigrationTest, StepErrors) {
  // The legacy table is missing.
  ASSERT_THAT(platform_.main_db().Exec("DROP TABLE is_os"), IsOk());
  // The basic repository lookup and the open still succeed, so the error comes from the legacy
  // query.
  base::Status st = MigrateLegacyBaseISOsOnce(platform_.registry());
  EXPECT_EQ(st.message(), "query legacy isos failed: no such table: is_os");
  // Recreates the table so the later cases fail only where they intend to.
  ASSERT_THAT(platform_.main_db().AutoMigrate<legacy::ISOs>(), IsOk());

  // The basic root cannot be opened.
  models::Repository broken = basic_;
  broken.RootPath = platform_.home() + "/missing";
  ASSERT_THAT(platform_.main_db().Save(broken), IsOk());
  st = MigrateLegacyBaseISOsOnce(platform_.registry());
  EXPECT_EQ(st.message(), "open basic repo db failed: basic repo root not found");

  // No basic repository at all.
  ASSERT_THAT(platform_.main_db().Exec("DELETE FROM repositories"), IsOk());
  st = MigrateLegacyBaseISOsOnce(platform_.registry());
  EXPECT_EQ(st.message(), "query basic repository failed: record not found");
  // Wrap keeps the error's kind, so the not-found check still holds after the prefix is added.
  EXPECT_TRUE(st.IsNotFound());
}

TEST_F(LegacyMigrationTest, BackfillCandidatesAndOnce) {
  struct Case {
    const char* path;
    const char* md5;
    int64_t size;
    const char* want_md5;  // after the backfill
  };
  const Case cases[] = {
      {"blank-md5.iso", "   ", 6, kHelloMD5},
      {"zero-size.iso", "kept", 0, "kept"},  // stored as -1 by the insert
      {"negative.iso", "kept", -5, "kept"},
      {"complete.iso", "kept", 6, "kept"},  // not a candidate: never looked at
  };
  for (const Case& c : cases) {
    WriteHomeFile(c.path, "hello\n");
    models::RepoISO r;
    r.FileName = c.path;
    r.Path = c.path;
    r.MD5 = c.md5;
    r.SizeBytes = c.size;
    AddRecord(r);
  }
  repository::RepoDatabase scoped = OpenBasic();
  auto first = scheduleLegacyBaseRepoMetadataBackfillOnce(platform_.registry(), *scoped.db, basic_);
  ASSERT_THAT(first, IsOk()) << first.status().message();
  EXPECT_FALSE(first->skipped);
  // Three candidates: blank-md5, zero-size and negative. complete.iso is not one.
  EXPECT_EQ(first->count, 3);
  ASSERT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(2)));
  std::map<std::string, models::RepoISO> records = RecordsByPath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Every size is 6, including complete.iso, which was stored with 6 and never touched.
    EXPECT_EQ(records.at(c.path).SizeBytes, 6);
    EXPECT_EQ(records.at(c.path).MD5, c.want_md5);
  }

  auto second =
      scheduleLegacyBaseRepoMetadataBackfillOnce(platform_.registry(), *scoped.db, basic_);
  ASSERT_THAT(second, IsOk()) << second.status().message();
  EXPECT_TRUE(second->skipped);
  // A skipped run reports count 0, even though candidates may exist.
  EXPECT_EQ(second->count, 0);
}

}  // namespace
}  // namespace startup
