// How much a repository holds and how much room its storage has.
#pragma once

#include "handlers/services.h"
#include "web/context.h"

namespace handlers {

// GET /repos/:id/storage-summary (":id" trimmed). Opens the repository's
// database (creating and migrating it when needed) and answers 200 with, in
// key order: "available_bytes" and "disk_total_bytes" of the file system
// holding the root (blocks available to unprivileged users, and all blocks,
// times the fragment size), "db_path", "has_incomplete_size", "iso_count"
// (all records), "repo_id", "repo_name" (the registry's cached name),
// "root_path" (absolute), "size_known_count" (records with "size_bytes" >= 0),
// "size_missing_count" (the rest, never below 0) and "total_size_bytes" (the
// sum of the known sizes). Writes no log line of its own.
// Errors: 400 "missing id"; 404 "repo not found"; 500 "db query failed: ...";
// 400 "prepare repo db failed: ..."; 500 "count repoisos failed: ...",
// "count known size failed: ...", "sum size failed: ...", "statfs failed: ...".
void GetRepoStorageSummary(web::Context& ctx, const Services& services);

}  // namespace handlers
