/*
 * Runs two once-only start-up steps on the basic repository's own database: first it copies the
 * main database's legacy rows into that repository's catalogue, then it hands records lacking a
 * digest or a size to the background metadata backfill. MigrateLegacyBaseISOsOnce finds the
 * repository, opens its scoped database, runs MigrateInTx inside one transaction, logs the
 * outcome, and then calls scheduleLegacyBaseRepoMetadataBackfillOnce. Each step ensures the
 * repo_info row, checks its own mark in FlagsJSON and writes that mark in the same transaction as
 * its work. So a failed step leaves no mark, and the next start tries it again.
 */
#include "startup/legacy_migration.h"

#include <cinttypes>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "legacy/isos.h"
#include "legacy/legacy_list.h"
#include "legacy/legacy_migration.h"
#include "models/flags_json.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "normalization/pipeline.h"
#include "records/catalogue_queries.h"
#include "repository/basic_repository.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"

namespace startup {
namespace {

// Result of MigrateInTx. When already_applied is set, nothing was read or written. Otherwise each
// legacy row lands in exactly one count, so migrated plus skipped equals the number of legacy
// rows.
struct MigrationOutcome {
  bool already_applied = false;
  int64_t migrated = 0;
  int64_t skipped = 0;
};

// The trimmed, non-empty paths of the catalogue.
base::StatusOr<std::set<std::string>> LoadPresentPaths(orm::Conn& repo_db) {
  ASSIGN_OR_RETURN(std::vector<std::string> paths, records::ListRecordPaths(repo_db));
  std::set<std::string> present;
  for (const std::string& stored : paths) {
    // Trimmed so that a record stored as " spaced.iso " still blocks a legacy row normalized to
    // "spaced.iso". Blank paths are dropped, so they can never match anything.
    std::string path = base::TrimUnicodeSpace(stored);
    if (!path.empty()) present.insert(std::move(path));
  }
  return present;
}

// The copy itself, inside the caller's transaction on the basic repository's
// database.
base::StatusOr<MigrationOutcome> MigrateInTx(orm::Tx& tx, const models::Repository& basic,
                                             const std::string& root,
                                             const std::vector<legacy::ISOs>& legacy) {
  base::StatusOr<models::RepoInfo> ensured = repository::EnsureRepoInfoFromRepository(tx, basic);
  if (!ensured.ok()) return ensured.status().Wrap("ensure repo_info failed");
  models::RepoInfo info = std::move(ensured).value();

  MigrationOutcome outcome;
  // Only a literal JSON true counts as the mark. The tests show that the text "true" or the number
  // 1 lets the copy run again.
  if (legacy::legacyFlagIsSet(models::ReadFlagsObject(info.FlagsJSON),
                              legacy::kLegacyMigratedKey)) {
    outcome.already_applied = true;
    return outcome;
  }

  // Paths of every origin count, not only earlier migrations, so a record added by other means
  // also blocks a legacy row with the same path.
  base::StatusOr<std::set<std::string>> present = LoadPresentPaths(tx);
  if (!present.ok()) return present.status().Wrap("query existing repoisos failed");

  std::set<std::string> produced;
  std::vector<models::RepoISO> batch;
  for (const legacy::ISOs& row : legacy) {
    base::StatusOr<std::string> rel = legacy::normalizeLegacyISOPathForRepo(root, row.Path);
    // A row is skipped when normalization fails (blank, outside the root, the root itself, or
    // climbing out with ".."), when its path is already catalogued, or when an earlier row of this
    // run produced it. For example, "sub\a.iso" coming after "<root>/sub/a.iso" also normalizes to
    // "sub/a.iso" and is skipped.
    if (!rel.ok() || present->contains(*rel) || produced.contains(*rel)) {
      ++outcome.skipped;
      continue;
    }
    batch.push_back(legacy::buildRepoISOFromLegacy(row, *rel));
    produced.insert(*rel);
  }
  // An empty batch skips the insert, but the mark below is still written, so an empty legacy list
  // also counts as migrated.
  if (!batch.empty()) {
    // A failed insert aborts the transaction, so neither the new records nor the mark survive, and
    // the next start retries the whole copy.
    base::Status inserted = tx.InsertBatch(batch);
    if (!inserted.ok()) return inserted.Wrap("insert migrated repoisos failed");
  }
  outcome.migrated = static_cast<int64_t>(batch.size());

  // The counts are this run's totals: for example, 12 legacy rows with 3 copied store
  // migrated_count 3 and skipped_count 9.
  const nlohmann::json updates = {
      {legacy::kLegacyMigratedKey, true},
      {legacy::kLegacyMigratedAtKey, legacy::legacyFlagTimestamp(base::Time::Now())},
      {legacy::kLegacyMigratedCountKey, outcome.migrated},
      {legacy::kLegacySkippedCountKey, outcome.skipped},
      {legacy::kLegacySourceKey, legacy::kLegacySourceValue},
  };
  // Merges these keys into the existing object and keeps other writers' keys. The tests show that
  // flags which are not a JSON object are replaced by an object holding only the new keys.
  info.FlagsJSON = models::WriteFlagsObject(info.FlagsJSON, updates);
  base::Status saved = tx.Save(info);
  if (!saved.ok()) return saved.Wrap("save migration flags failed");
  return outcome;
}

// The records lacking an MD5 or a size, with the columns the backfill needs.
base::StatusOr<std::vector<models::RepoISO>> LoadBackfillCandidates(orm::Conn& repo_db) {
  ASSIGN_OR_RETURN(std::vector<models::RepoISO> records,
                   records::ListRecordSizesAndChecksums(repo_db));
  std::vector<models::RepoISO> candidates;
  for (models::RepoISO& record : records) {
    // A record is a candidate when its MD5 is blank after trimming or its size is 0 or less. MD5 "
    // " with size 6 qualifies, and so does "kept" with size -5; "kept" with size 6 does not.
    if (base::TrimUnicodeSpace(record.MD5).empty() || record.SizeBytes <= 0) {
      candidates.push_back(std::move(record));
    }
  }
  return candidates;
}

}  // namespace

base::StatusOr<LegacyBackfillScheduling> scheduleLegacyBaseRepoMetadataBackfillOnce(
    repository::Registry& registry, orm::DB& repo_db, const models::Repository& basic_repo) {
  LegacyBackfillScheduling result;
  std::vector<models::RepoISO> candidates;
  // The mark check, the candidate query and the writing of the mark share one transaction. The
  // mark is therefore committed before the backfill starts, so a later failure to open the handle
  // or to finish the backfill is never retried.
  RETURN_IF_ERROR(repo_db.Transaction([&](orm::Tx& tx) -> base::Status {
    base::StatusOr<models::RepoInfo> ensured =
        repository::EnsureRepoInfoFromRepository(tx, basic_repo);
    if (!ensured.ok()) return ensured.status().Wrap("ensure repo_info failed");
    models::RepoInfo info = std::move(ensured).value();
    if (legacy::legacyFlagIsSet(models::ReadFlagsObject(info.FlagsJSON),
                                legacy::kLegacyBackfillDoneKey)) {
      result.skipped = true;
      return base::Status::Ok();
    }

    base::StatusOr<std::vector<models::RepoISO>> loaded = LoadBackfillCandidates(tx);
    if (!loaded.ok()) return loaded.status().Wrap("query repoisos for metadata backfill failed");
    // Moved out of the transaction so the background job can start only after the commit.
    candidates = std::move(loaded).value();

    const nlohmann::json updates = {
        {legacy::kLegacyBackfillDoneKey, true},
        {legacy::kLegacyBackfillAtKey, legacy::legacyFlagTimestamp(base::Time::Now())},
        {legacy::kLegacyBackfillCountKey, static_cast<int64_t>(candidates.size())},
    };
    info.FlagsJSON = models::WriteFlagsObject(info.FlagsJSON, updates);
    base::Status saved = tx.Save(info);
    if (!saved.ok()) return saved.Wrap("save metadata backfill flags failed");
    return base::Status::Ok();
  }));
  // A skipped result keeps count at 0.
  if (result.skipped) return result;

  result.count = static_cast<int64_t>(candidates.size());
  // With no candidates, the mark has already been committed with count 0, and no handle is opened
  // and no job is started.
  if (candidates.empty()) return result;
  // The backfill outlives the start-up step: it keeps a share of the handle.
  base::StatusOr<repository::RepoDatabase> scoped =
      repository::openRepoScopedDB(registry, basic_repo);
  // The marks are already committed at this point, so these candidates will not be handed over on
  // any later start.
  if (!scoped.ok()) {
    return scoped.status().Wrap("open repo db for async metadata backfill failed");
  }
  normalization::StartAsyncMetadataBackfill(registry, basic_repo.ID, scoped->db, scoped->root,
                                            candidates);
  return result;
}

base::Status MigrateLegacyBaseISOsOnce(repository::Registry& registry) {
  orm::DB& main_db = registry.Main();

  base::StatusOr<models::Repository> basic = repository::findBasicRepository(main_db);
  if (!basic.ok()) return basic.status().Wrap("query basic repository failed");

  // The catalogue and the repo_info row live in this scoped database, not in the main one.
  base::StatusOr<repository::RepoDatabase> scoped = repository::openRepoScopedDB(registry, *basic);
  if (!scoped.ok()) return scoped.status().Wrap("open basic repo db failed");

  base::StatusOr<std::vector<legacy::ISOs>> legacy = legacy::ListLegacyISOsByID(main_db);
  if (!legacy.ok()) return legacy.status().Wrap("query legacy isos failed");

  MigrationOutcome outcome;
  base::Status migrated = scoped->db->Transaction([&](orm::Tx& tx) -> base::Status {
    // An error from MigrateInTx is returned from the lambda, which rolls back the copy and its
    // mark together.
    ASSIGN_OR_RETURN(outcome, MigrateInTx(tx, *basic, scoped->root, *legacy));
    return base::Status::Ok();
  });
  if (!migrated.ok()) return migrated.Wrap("migrate legacy base isos failed");

  const uint64_t id = basic->ID;
  // The pointer stays valid because scoped lives until the function returns.
  const char* db_path = scoped->db_path.c_str();
  if (outcome.already_applied) {
    base::Log(base::StrFormat(
        "MigrateLegacyBaseISOsOnce: skipped, migration already applied basic_repo_id=%" PRIu64
        " db=%s",
        id, db_path));
  } else {
    base::Log(base::StrFormat("MigrateLegacyBaseISOsOnce: done basic_repo_id=%" PRIu64
                              " db=%s migrated=%" PRId64 " skipped=%" PRId64 " total_legacy=%zu",
                              id, db_path, outcome.migrated, outcome.skipped, legacy->size()));
  }

  // Runs whether or not the copy ran this time. A start whose copy is already marked still
  // schedules the backfill if the backfill's own mark is missing.
  base::StatusOr<LegacyBackfillScheduling> scheduled =
      scheduleLegacyBaseRepoMetadataBackfillOnce(registry, *scoped->db, *basic);
  if (!scheduled.ok()) {
    return scheduled.status().Wrap("schedule legacy base metadata backfill failed");
  }
  if (scheduled->skipped) {
    base::Log(base::StrFormat(
        "MigrateLegacyBaseISOsOnce: metadata backfill skipped basic_repo_id=%" PRIu64 " db=%s", id,
        db_path));
  } else {
    base::Log(base::StrFormat(
        "MigrateLegacyBaseISOsOnce: metadata backfill scheduled basic_repo_id=%" PRIu64
        " db=%s rows=%" PRId64,
        id, db_path, scheduled->count));
  }
  return base::Status::Ok();
}

}  // namespace startup
