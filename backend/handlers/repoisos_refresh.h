// Refresh of one catalogue record against its file: flags the record missing
// when the file is gone or is not a regular file, else moves the file to the
// folder its class flags call for (only when the repository normalizes
// automatically), clears a stale missing flag and fills in a size that was
// never measured and an MD5 digest that was never computed.
//
// Only a regular file that, links resolved, lies inside the repository's
// storage root counts as the record's file; anything else is reported as
// missing (or, for a directory, FIFO or device, as a directory), and is never
// moved or read.
#pragma once

#include <string>

#include "base/status.h"
#include "models/repoiso.h"
#include "orm/conn.h"
#include "web/context.h"

namespace handlers {

// POST /repos/:id/repoisos/:isoId/refresh (and the "/api" twin), no body.
// Answers in this order: 400 "missing id or isoId"; 404 "repo not found" /
// 500 "query repo failed: "; 400 "prepare repo db failed: "; 500 "load repo
// info failed: "; 404 "repo iso record not found" / 500 "query repo iso
// failed: "; 400 "invalid source path: "; 500 "update missing flag failed: "
// / 500 "stat file failed: " (or 200 "can_delete": true); 500 "relocate by
// flags failed: "; 400 "invalid relocated path: "; 500 "stat relocated file
// failed: " (or 200 "can_delete": true); 500 "calculate md5 failed: "; 500
// "update metadata failed: "; 500 "reload record failed: "; 200 "record
// metadata refreshed". Logs only its start line.
void RefreshRepoISORecord(web::Context& ctx);

// What maybeRelocateRepoISOPathByFlags did.
struct RepoISORelocation {
  base::Status status;
  bool moved = false;      // the record's path or name columns were rewritten
  std::string match_type;  // "Entertainment", "OS" or the matched rule's type; "" when not applied
  std::string keyword;     // the matched rule's keyword
};

// With `auto_normalize` on and a class flag set on `record`, moves the file
// at `source_abs` to root / class folder / current name ("Entertainment"
// when flagged so, whatever "is_os" says; else the default rule book's folder
// for the name, or "OS") and rewrites "path", "file_name" and "tags" of the
// record (row and *record) when they differ from the final place. When that
// update fails after the file moved, the file is moved back. Errors: "target
// path out of repo root", relocateRepoISOFile's, the update's.
RepoISORelocation maybeRelocateRepoISOPathByFlags(orm::Conn& repo_db, const std::string& root,
                                                  models::RepoISO* record,
                                                  const std::string& source_abs,
                                                  bool auto_normalize);

// The MD5 digest of the file at `path` as 32 lower-case hex digits
// (normalization::calculateFileMD5).
base::StatusOr<std::string> calculateRepoISOFileMD5(const std::string& path);

}  // namespace handlers
