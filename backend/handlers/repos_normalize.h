// The re-index endpoints of a repository: rebuild its catalogue from its
// directory tree, fully or incrementally (normalization/reindex.h), and hand
// the records to the normalization pipelines in the background. Both answer
// once the pipelines have been started, not when they have finished.
// Neither reads a body.
#pragma once

#include "handlers/services.h"
#include "web/context.h"

namespace handlers {

// POST /repos/:id/normalize: scans the root, replaces the whole catalogue
// with the files found (new ids, in path order) in one transaction, and
// starts the post-index pipeline over all of them. 200 {"message":
// "normalize completed", "repo_id", "root_path", "db_path", "iso_count",
// "normalize_async": true, "normalize_pending", "normalize_steps",
// "table_name": "repoisos"}. Errors: 400 "missing id", 404 "repo not found",
// 500 "db query failed: ...", 400 "prepare repo db failed: ...", 500 "scan
// repo path failed: ..." and "rebuild repoisos failed: ..." (catalogue
// untouched), 409 "repository is being merged away" when a merge's clean-up
// removed the repository while the run went on.
void ForceNormalizeRepo(web::Context& ctx, const Services& services);

// POST /repos/:id/normalize/incremental: keeps every record; refreshes each
// one's missing flag (present means a regular file inside the storage root,
// links resolved), inserts a record for every scanned file whose path no
// record holds, starts the post-index pipeline over the new records and the
// metadata pipeline over present records lacking a size or digest. 200
// {"message": "incremental normalize triggered", "repo_id", "root_path",
// "db_path", the seven counts, "new_records_async_steps",
// "existing_async_steps", "normalize_async": true}. Errors as above, plus 500
// "query repoisos failed: ...", "stat existing repo iso failed: ...",
// "update missing flag failed: ..." and "insert new repoisos failed: ...".
void ForceNormalizeRepoIncremental(web::Context& ctx, const Services& services);

}  // namespace handlers
