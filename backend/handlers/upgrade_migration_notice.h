// The one-time notice about the legacy flat-list migration, for the front end.
#pragma once

#include "handlers/services.h"
#include "web/context.h"

namespace handlers {

// GET /upgrade/migration-notice (also under "/api"). Reads the migration keys
// of the basic repository's "flags_json" and answers 200 with {"migrated",
// "migrated_at", "migrated_count", "notice_shown", "notice_shown_at", "show",
// "skipped_count", "total_legacy_count"}. "show" is true in exactly one answer:
// the first after a recorded migration, which in the same write transaction
// marks the notice shown (with the time); the other calls only read, under a
// deferred transaction. Errors, all 500: "database is not
// initialized"; "query basic repository failed: ..."; "open basic repo db
// failed: ..."; "read migration notice failed: ..." (nothing written). No log
// line of its own.
void GetLegacyBaseISOMigrationNotice(web::Context& ctx, const Services& services);

}  // namespace handlers
