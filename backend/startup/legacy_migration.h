// Start-up: the one-time copy of the legacy flat list into the basic
// repository, and the one-time hand-over of the basic repository's
// unmeasured records to the metadata backfill. Both leave their mark in the
// basic repository's "flags_json" (keys in legacy/legacy_migration.h),
// so they run again only for a basic repository whose database is new.
#pragma once

#include <cstdint>
#include <memory>

#include "base/status.h"
#include "models/repository.h"
#include "orm/db.h"
#include "repository/registry.h"

namespace startup {

// Start-up step, after EnsureBasicRepository and before the binding audit.
//
// Finds the basic repository, opens its database and, in one transaction,
// copies every legacy row ("is_os", id order) whose normalized path is not in
// the catalogue yet (nor produced by an earlier row of the same run) as a new
// record, counting every other row as skipped, and sets the migration keys.
// Skipped when the migrated mark is set already. Then runs
// scheduleLegacyBaseRepoMetadataBackfillOnce, migrated or not. Logs
// "MigrateLegacyBaseISOsOnce: ..." lines. The legacy rows are never changed.
//
// Errors: "query basic repository failed: ",
// "open basic repo db failed: ", "query legacy isos failed: ", "migrate
// legacy base isos failed: " (nothing of the copy kept), "schedule legacy base
// metadata backfill failed: " (the copy stays), each followed by the cause.
// The caller logs "迁移旧版基础ISO数据失败: %v" and goes on.
base::Status MigrateLegacyBaseISOsOnce(repository::Registry& registry);

// What scheduleLegacyBaseRepoMetadataBackfillOnce did.
struct LegacyBackfillScheduling {
  int64_t count = 0;     // records handed to the backfill
  bool skipped = false;  // the done mark was set already: nothing handed over
};

// Once per basic repository database: in one transaction on `repo_db`,
// ensures the metadata row, and unless the backfill-done mark is set, takes
// every record whose MD5 is blank or whose size is 0 or less, and sets the
// three backfill keys. After the commit, when there are such records, takes
// the repository's handle (openRepoScopedDB) and starts the metadata
// backfill over them in the background. Errors: "ensure repo_info failed: ", "query repoisos for
// metadata backfill failed: ", "save metadata backfill flags failed: ",
// "open repo db for async metadata backfill failed: " (the marks stay set),
// each followed by the cause.
base::StatusOr<LegacyBackfillScheduling> scheduleLegacyBaseRepoMetadataBackfillOnce(
    repository::Registry& registry, orm::DB& repo_db, const models::Repository& basic_repo);

}  // namespace startup
