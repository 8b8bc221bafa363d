/*
 * Tests the migration notice endpoint through a test server on a platform with a basic repository.
 * BasicRepoAccess seeds, reads and alters the basic repository's database directly. Each test sets
 * up flags, triggers, extra rows or a held lock, then checks both the answer and the stored flags.
 * QuietReply builds the exact text of an answer whose "show" is false, with keys in name order and
 * the total as the sum of the two counts.
 */
#include "handlers/upgrade_migration_notice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/status_matchers.h"
#include "base/tracker.h"
#include "handlers/handler_test_util.h"
#include "legacy/isos.h"
#include "models/repo_info.h"
#include "repository/basic_repository.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "startup/legacy_migration.h"
#include "startup/testing/basic_repo_access.h"

namespace handlers {
namespace {

using base::testing::IsOk;

// Matches a UTC time to the second with a trailing Z, the form of the shown time.
const std::regex kStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

class MigrationNoticeTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    Serve([this](web::Router& r) {
      r.Get("/upgrade/migration-notice", Served(GetLegacyBaseISOMigrationNotice));
      r.Get("/api/upgrade/migration-notice", Served(GetLegacyBaseISOMigrationNotice));
    });
  }

  void SeedFlags(const std::string& flags) { access_.SeedFlags(flags); }
  std::string FlagsText() { return access_.FlagsText(); }
  void ExecBasicSQL(const std::string& sql) { access_.ExecBasicSQL(sql); }

  // The reply of a notice that was not shown now, with the given values.
  static std::string QuietReply(bool migrated, int64_t migrated_count, int64_t skipped_count,
                                const std::string& migrated_at, bool shown,
                                const std::string& shown_at) {
    // Keys are set in name order because the reply text has them sorted and is compared byte for
    // byte.
    nlohmann::ordered_json j;
    j["migrated"] = migrated;
    j["migrated_at"] = migrated_at;
    j["migrated_count"] = migrated_count;
    j["notice_shown"] = shown;
    j["notice_shown_at"] = shown_at;
    j["show"] = false;
    j["skipped_count"] = skipped_count;
    j["total_legacy_count"] = migrated_count + skipped_count;
    return j.dump();
  }

  // Declared before `basic_`, which refers into it and so must be built after it.
  startup::testing::BasicRepoAccess access_{platform_};
  const models::Repository& basic_ = access_.basic();
};

TEST_F(MigrationNoticeTest, ShownOnceAfterMigration) {
  // Three legacy entries, which the checks below expect to come out as two migrated and one
  // skipped.
  for (const char* path : {"a.iso", ".\\a.iso", "b.iso"}) access_.AddLegacy(path);
  ASSERT_THAT(startup::MigrateLegacyBaseISOsOnce(registry()), IsOk());
  // Waits until tracked background work is idle before reading the stored flags.
  ASSERT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(2)));
  const std::string migrated_at =
      nlohmann::json::parse(FlagsText())["legacy_base_iso_to_repoisos_migrated_at"];

  const testing::HttpReply first = Get("/upgrade/migration-notice");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["show"], true);
  EXPECT_EQ(first.body["notice_shown"], true);
  const std::string shown_at = first.body["notice_shown_at"];
  EXPECT_TRUE(std::regex_match(shown_at, kStamp)) << shown_at;
  // The first answer is the quiet one with "show" turned true.
  nlohmann::ordered_json want =
      nlohmann::ordered_json::parse(QuietReply(true, 2, 1, migrated_at, true, shown_at));
  want["show"] = true;
  EXPECT_EQ(first.raw, want.dump());

  // The mark is stored beside every other key.
  const nlohmann::json flags = nlohmann::json::parse(FlagsText());
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_notice_shown"], true);
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_notice_shown_at"], shown_at);
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_migrated_count"], 2);
  EXPECT_EQ(flags["legacy_base_iso_repoisos_metadata_backfill_done"], true);

  const std::string stored = FlagsText();
  // Later calls on both routes are quiet, carry the same shown time, and write nothing.
  for (const char* target : {"/api/upgrade/migration-notice", "/upgrade/migration-notice"}) {
    SCOPED_TRACE(target);
    const testing::HttpReply again = Get(target);
    ASSERT_EQ(again.status, 200) << again.raw;
    EXPECT_EQ(again.raw, QuietReply(true, 2, 1, migrated_at, true, shown_at));
  }
  EXPECT_EQ(FlagsText(), stored);
}

// Each case seeds flags that the reader must tolerate and that leave no notice pending, so nothing
// is written and the text stays byte for byte.
TEST_F(MigrationNoticeTest, FlagsReadByTheReadingRules) {
  struct Case {
    const char* label;
    const char* flags;
    std::string want;
  };
  // Only a JSON true counts as migrated. Counts are truncated toward zero, and a value of the
  // wrong type, such as "3" for a count or 5 for a time, reads as 0 or empty.
  const Case cases[] = {
      {"no migration recorded", "{}", QuietReply(false, 0, 0, "", false, "")},
      {"not an object: null", "null", QuietReply(false, 0, 0, "", false, "")},
      {"not an object: array", "[true]", QuietReply(false, 0, 0, "", false, "")},
      {"broken text", "{\"legacy_base_iso_to_repoisos_migrated\":tru",
       QuietReply(false, 0, 0, "", false, "")},
      {"migrated as text does not count",
       R"({"legacy_base_iso_to_repoisos_migrated":"true",)"
       R"("legacy_base_iso_to_repoisos_migrated_count":4})",
       QuietReply(false, 4, 0, "", false, "")},
      {"already consumed, counts truncated or unreadable",
       R"({"legacy_base_iso_to_repoisos_migrated":true,)"
       R"("legacy_base_iso_to_repoisos_migrated_at":"2024-01-02T03:04:05Z",)"
       R"("legacy_base_iso_to_repoisos_migrated_count":7.9,)"
       R"("legacy_base_iso_to_repoisos_skipped_count":"3",)"
       R"("legacy_base_iso_to_repoisos_notice_shown":true,)"
       R"("legacy_base_iso_to_repoisos_notice_shown_at":5})",
       QuietReply(true, 7, 0, "2024-01-02T03:04:05Z", true, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SeedFlags(c.flags);
    const testing::HttpReply r = Get("/upgrade/migration-notice");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.raw, c.want);
    EXPECT_EQ(FlagsText(), c.flags);  // nothing written
  }
}

TEST_F(MigrationNoticeTest, PendingNoticeWithOddCounts) {
  // Migrated, with notice_shown stored as the text "true", which does not count; the notice is
  // therefore still pending and this call shows it.
  SeedFlags(R"({"legacy_base_iso_to_repoisos_migrated":true,)"
            R"("legacy_base_iso_to_repoisos_migrated_count":-2.5,)"
            R"("legacy_base_iso_to_repoisos_skipped_count":3,"rulebook_name":"noop",)"
            R"("legacy_base_iso_to_repoisos_notice_shown":"true"})");
  const testing::HttpReply r = Get("/api/upgrade/migration-notice");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["show"], true);
  // -2.5 is truncated to -2, so the total with 3 skipped is 1.
  EXPECT_EQ(r.body["migrated_count"], -2);
  EXPECT_EQ(r.body["skipped_count"], 3);
  EXPECT_EQ(r.body["total_legacy_count"], 1);
  EXPECT_EQ(r.body["migrated_at"], "");
  // The mark is written as a real true, while the odd count and the unrelated key stay as stored.
  const nlohmann::json flags = nlohmann::json::parse(FlagsText());
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_notice_shown"], true);
  EXPECT_EQ(flags["rulebook_name"], "noop");
  EXPECT_EQ(flags["legacy_base_iso_to_repoisos_migrated_count"], -2.5);
}

TEST_F(MigrationNoticeTest, FailedSaveKeepsTheNoticePending) {
  const std::string pending = R"({"legacy_base_iso_to_repoisos_migrated":true})";
  SeedFlags(pending);
  // The trigger makes every update of the row fail, so marking the notice shown fails with 500 and
  // the flags stay pending.
  ExecBasicSQL(
      "CREATE TRIGGER no_update BEFORE UPDATE ON repo_info "
      "BEGIN SELECT RAISE(ABORT, 'update refused'); END");
  testing::HttpReply r = Get("/upgrade/migration-notice");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.raw, R"({"error":"read migration notice failed: save notice consumed flag failed: )"
                   R"(update refused"})");
  EXPECT_EQ(FlagsText(), pending);

  // With the trigger gone the same notice is shown, so a failed save does not consume it.
  ExecBasicSQL("DROP TRIGGER no_update");
  r = Get("/upgrade/migration-notice");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["show"], true);
}

TEST_F(MigrationNoticeTest, ReadsWhileAnotherWriterHoldsTheLock) {
  const std::string shown =
      R"({"legacy_base_iso_to_repoisos_migrated":true,)"
      R"("legacy_base_iso_to_repoisos_migrated_count":2,)"
      R"("legacy_base_iso_to_repoisos_notice_shown":true,)"
      R"("legacy_base_iso_to_repoisos_notice_shown_at":"2024-01-02T03:04:05Z"})";
  // Runs once for flags with no notice and once for a notice already shown, the two cases that
  // only read.
  for (const std::string& flags : {std::string("{}"), shown}) {
    SCOPED_TRACE(flags);
    SeedFlags(flags);
    // Another handle on the same file holds the write lock for the whole
    // call; a call that only reads does not wait for it.
    auto writer = access_.HoldWriteLock();
    ASSERT_TRUE(writer->held());
    const testing::HttpReply r = Get("/upgrade/migration-notice");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["show"], false);
    // Released before the flags are read back, and they must be unchanged.
    ASSERT_THAT(writer->Release(), IsOk());
    EXPECT_EQ(FlagsText(), flags);
  }
}

// Eight concurrent calls per round on a pending notice must give exactly one answer that shows it,
// with every answer seeing it marked; the three rounds vary the interleaving.
TEST_F(MigrationNoticeTest, ConcurrentCallsShowAPendingNoticeOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SeedFlags(R"({"legacy_base_iso_to_repoisos_migrated":true})");
    constexpr int kCalls = 8;
    std::vector<testing::HttpReply> replies(kCalls);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
      // Each thread writes only its own slot, and the joins before the reads make those writes
      // visible.
      callers.emplace_back([&, i] { replies[i] = Get("/upgrade/migration-notice"); });
    }
    for (std::thread& t : callers) t.join();
    int shown = 0;
    for (const testing::HttpReply& r : replies) {
      ASSERT_EQ(r.status, 200) << r.raw;
      EXPECT_EQ(r.body["notice_shown"], true);
      if (r.body["show"] == true) ++shown;
    }
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(nlohmann::json::parse(FlagsText())["legacy_base_iso_to_repoisos_notice_shown"], true);
  }
}

TEST_F(MigrationNoticeTest, EnsureFailureIsReported) {
  // Two metadata rows break the one-row rule.
  SeedFlags("{}");
  // A second metadata row makes the read fail while it ensures the row, and the error chain
  // carries each step's prefix.
  ExecBasicSQL(
      "INSERT INTO repo_info (id, repo_uuid, name, schema_version, flags_json) "
      "VALUES (2, 'other', 'x', 3, '{}')");
  const testing::HttpReply r = Get("/upgrade/migration-notice");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"],
            "read migration notice failed: ensure repo_info failed: repo_info singleton violated: "
            "found 2 rows");
}

TEST_F(MigrationNoticeTest, BasicRepositoryErrors) {
  // The basic root cannot be opened.
  models::Repository broken = basic_;
  // A root that does not exist makes opening the basic database fail.
  broken.RootPath = home() + "/missing";
  ASSERT_THAT(platform_.main_db().Save(broken), IsOk());
  testing::HttpReply r = Get("/upgrade/migration-notice");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.raw, R"({"error":"open basic repo db failed: basic repo root not found"})");

  // Neither a basic row nor one named "基础仓库".
  broken.Basic = false;
  broken.Name = "other";
  ASSERT_THAT(platform_.main_db().Save(broken), IsOk());
  r = Get("/upgrade/migration-notice");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.raw, R"({"error":"query basic repository failed: record not found"})");
}

}  // namespace
}  // namespace handlers
