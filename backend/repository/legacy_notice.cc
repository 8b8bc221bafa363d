/*
 * Reads the legacy migration notice from the flags of the basic repository's metadata row and,
 * when it is pending, marks it shown. ReadLegacyMigrationNotice finds the basic repository and
 * opens its database. It then runs readNotice in report mode inside a deferred transaction. Only
 * when that pass reports a pending notice, or fails with a database error, does it run readNotice
 * again in consume mode inside a write transaction, which saves the shown flag and its timestamp.
 */
#include "repository/legacy_notice.h"

#include <memory>
#include <utility>

#include "base/step_outcome.h"
#include "base/time.h"
#include "legacy/legacy_migration.h"
#include "models/flags_json.h"
#include "models/repo_info.h"
#include "orm/tx.h"
#include "repository/basic_repository.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"

namespace repository {
namespace {

// What readNotice does with a pending notice.
enum class Pending { kReport, kConsume };

// Reads the notice into `notice`. When it is pending, kConsume consumes it
// inside the caller's transaction (which must hold the write lock); kReport
// writes nothing and sets *pending.
base::Status readNotice(orm::Tx& tx, const models::Repository& basic, Pending mode,
                        LegacyNotice& notice, bool* pending) {
  // Ensuring the row may write to repair it, which is how a deferred read can fail with a database
  // error and then be retried under the write lock.
  base::StatusOr<models::RepoInfo> ensured = EnsureRepoInfoFromRepository(tx, basic);
  if (!ensured.ok()) return ensured.status().Wrap("ensure repo_info failed");
  models::RepoInfo info = std::move(ensured).value();

  const nlohmann::json flags = models::ReadFlagsObject(info.FlagsJSON);
  notice.migrated = legacy::legacyFlagIsSet(flags, legacy::kLegacyMigratedKey);
  notice.notice_shown = legacy::legacyFlagIsSet(flags, legacy::kLegacyNoticeShownKey);
  notice.migrated_at = legacy::legacyFlagText(flags, legacy::kLegacyMigratedAtKey);
  notice.notice_shown_at = legacy::legacyFlagText(flags, legacy::kLegacyNoticeShownAtKey);
  notice.migrated_count = legacy::legacyFlagCount(flags, legacy::kLegacyMigratedCountKey);
  notice.skipped_count = legacy::legacyFlagCount(flags, legacy::kLegacySkippedCountKey);
  // Not migrated, or already shown: there is nothing to consume, and *pending keeps whatever value
  // the caller gave it.
  if (!notice.migrated || notice.notice_shown) return base::Status::Ok();
  if (mode == Pending::kReport) {
    *pending = true;
    return base::Status::Ok();
  }

  // One timestamp goes both into the saved flags and into the returned notice, so the caller
  // reports exactly what was stored.
  const std::string now = legacy::legacyFlagTimestamp(base::Time::Now());
  const nlohmann::json updates = {
      {legacy::kLegacyNoticeShownKey, true},
      {legacy::kLegacyNoticeShownAtKey, now},
  };
  info.FlagsJSON = models::WriteFlagsObject(info.FlagsJSON, updates);
  base::Status saved = tx.Save(info);
  if (!saved.ok()) return saved.Wrap("save notice consumed flag failed");
  // show is set only after the save succeeds, so a failed write never tells the front end to show
  // the notice.
  notice.show = true;
  notice.notice_shown = true;
  notice.notice_shown_at = now;
  return base::Status::Ok();
}

}  // namespace

LegacyNoticeRead ReadLegacyMigrationNotice(Registry& registry) {
  base::StatusOr<models::Repository> basic = findBasicRepository(registry.Main());
  if (!basic.ok())
    return base::stoppedAt(LegacyNoticeRead{}, LegacyNoticeStep::kBasicRepo, basic.status());
  base::StatusOr<RepoDatabase> scoped = openRepoScopedDB(registry, *basic);
  if (!scoped.ok())
    return base::stoppedAt(LegacyNoticeRead{}, LegacyNoticeStep::kOpen, scoped.status());

  LegacyNoticeRead out;
  bool pending = false;
  base::Status read = scoped->db->DeferredTransaction(
      [&](orm::Tx& tx) { return readNotice(tx, *basic, Pending::kReport, out.notice, &pending); });
  if (pending || read.Is(base::ErrorKind::kDatabase)) {
    // Starts the second pass from an empty notice under the write lock. Another reader may have
    // consumed the notice since the deferred read; this pass then finds notice_shown set and
    // returns with show still false.
    out.notice = LegacyNotice();
    read = scoped->db->Transaction([&](orm::Tx& tx) {
      return readNotice(tx, *basic, Pending::kConsume, out.notice, &pending);
    });
  }
  // On failure the partly filled notice is dropped, and only the failure, tagged kRead, is
  // returned.
  if (!read.ok()) return base::stoppedAt(LegacyNoticeRead{}, LegacyNoticeStep::kRead, read);
  return out;
}

}  // namespace repository
