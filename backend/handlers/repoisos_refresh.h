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

#include "handlers/services.h"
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
// "update metadata failed: "; 500 "reload record failed: "; 404 "repo iso
// record not found" when another request deleted the record, or gave it
// another path, while its file was examined; 200 "record
// metadata refreshed". Logs only its start line.
void RefreshRepoISORecord(web::Context& ctx, const Services& services);

}  // namespace handlers
