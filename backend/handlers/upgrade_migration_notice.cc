#include "handlers/upgrade_migration_notice.h"

#include <cstdint>
#include <string>

#include "database/main_db.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "legacy/legacy_migration.h"
#include "models/flags_json.h"
#include "models/repo_info.h"
#include "repository/basic_repository.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"

namespace handlers {

namespace {

struct Notice {
  bool show = false;
  bool migrated = false;
  int64_t migrated_count = 0;
  int64_t skipped_count = 0;
  std::string migrated_at;
  bool notice_shown = false;
  std::string notice_shown_at;
};

// What ReadNotice does with a pending notice.
enum class Pending { kReport, kConsume };

// Reads the notice into `notice`. When it is pending, kConsume consumes it
// inside the caller's transaction (which must hold the write lock, so that of
// two requests arriving together only one shows it); kReport writes nothing
// and sets *pending.
base::Status ReadNotice(orm::Tx& tx, const models::Repository& basic, Pending mode, Notice& notice,
                        bool* pending) {
  base::StatusOr<models::RepoInfo> ensured = repository::EnsureRepoInfoFromRepository(tx, basic);
  if (!ensured.ok()) return ensured.status().Wrap("ensure repo_info failed");
  models::RepoInfo info = std::move(ensured).value();

  const nlohmann::json flags = models::ReadFlagsObject(info.FlagsJSON);
  notice.migrated = legacy::legacyFlagIsSet(flags, legacy::kLegacyMigratedKey);
  notice.notice_shown = legacy::legacyFlagIsSet(flags, legacy::kLegacyNoticeShownKey);
  notice.migrated_at = legacy::legacyFlagText(flags, legacy::kLegacyMigratedAtKey);
  notice.notice_shown_at = legacy::legacyFlagText(flags, legacy::kLegacyNoticeShownAtKey);
  notice.migrated_count = legacy::legacyFlagCount(flags, legacy::kLegacyMigratedCountKey);
  notice.skipped_count = legacy::legacyFlagCount(flags, legacy::kLegacySkippedCountKey);
  if (!notice.migrated || notice.notice_shown) return base::Status::Ok();
  if (mode == Pending::kReport) {
    *pending = true;
    return base::Status::Ok();
  }

  const std::string now = legacy::legacyFlagTimestamp(base::Time::Now());
  const nlohmann::json updates = {
      {legacy::kLegacyNoticeShownKey, true},
      {legacy::kLegacyNoticeShownAtKey, now},
  };
  info.FlagsJSON = models::WriteFlagsObject(info.FlagsJSON, updates);
  base::Status saved = tx.Save(info);
  if (!saved.ok()) return saved.Wrap("save notice consumed flag failed");
  notice.show = true;
  notice.notice_shown = true;
  notice.notice_shown_at = now;
  return base::Status::Ok();
}

// The sum of the two counts as read; wraps instead of overflowing on absurd
// stored values.
int64_t TotalLegacy(const Notice& notice) {
  return static_cast<int64_t>(static_cast<uint64_t>(notice.migrated_count) +
                              static_cast<uint64_t>(notice.skipped_count));
}

}  // namespace

void GetLegacyBaseISOMigrationNotice(web::Context& ctx) {
  std::shared_ptr<orm::DB> main_db = mainDBOrAnswer(ctx);
  if (!main_db) return;

  base::StatusOr<models::Repository> basic = repository::findBasicRepository(*main_db);
  if (!basic.ok()) {
    return ctx.JSONError(500, "query basic repository failed: " + basic.status().message());
  }
  base::StatusOr<repository::RepoDatabase> scoped = repository::openRepoScopedDB(*basic);
  if (!scoped.ok()) {
    return ctx.JSONError(500, "open basic repo db failed: " + scoped.status().message());
  }

  // Once the notice has been shown (every call but one per installation) a
  // deferred transaction reads it without taking the write lock, so that
  // readers do not queue on each other. While it is pending, or when that
  // read failed in the database (a write of the metadata row's repair that
  // found another writer's lock), the notice is read again and consumed in a
  // write transaction.
  Notice notice;
  bool pending = false;
  base::Status read = scoped->db->DeferredTransaction(
      [&](orm::Tx& tx) { return ReadNotice(tx, *basic, Pending::kReport, notice, &pending); });
  if (pending || read.Is(base::ErrorKind::kDatabase)) {
    notice = Notice();
    read = scoped->db->Transaction(
        [&](orm::Tx& tx) { return ReadNotice(tx, *basic, Pending::kConsume, notice, &pending); });
  }
  if (!read.ok()) return ctx.JSONError(500, "read migration notice failed: " + read.message());

  ctx.JSON(200, json::Map({
                    {"show", notice.show},
                    {"migrated", notice.migrated},
                    {"migrated_count", notice.migrated_count},
                    {"skipped_count", notice.skipped_count},
                    {"total_legacy_count", TotalLegacy(notice)},
                    {"migrated_at", notice.migrated_at},
                    {"notice_shown", notice.notice_shown},
                    {"notice_shown_at", notice.notice_shown_at},
                }));
}

}  // namespace handlers
