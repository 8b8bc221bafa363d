// The catalogue of one repository over HTTP: listing every record, serving a
// record's file as a download, deleting a record (and, on request, its file).
// Each request takes the repository's database handle from openRepoScopedDB,
// which keeps handles open between requests in the registry's cache
// (repository/repo_state_cache.h).
#pragma once

#include "handlers/services.h"
#include "web/context.h"

namespace handlers {

// GET /repos/:id/repoisos. `:id` is taken as it is (not trimmed): empty 400
// "missing id"; no such row 404 "repo not found"; other lookup failures 500
// "db query failed: <cause>"; a database that cannot be prepared 400
// "prepare repo db failed: <cause>"; a failed query 500 "query repoisos
// failed: <cause>". Success: 200 with every RepoISO record, highest id
// first ([] when there is none). Logs its start, each failure and success.
// A catalogue longer than one read goes out in chunks while it is read (see
// web::Context::Stream), so it never sits in memory whole; a read that fails
// after the reply has started is logged and cuts the reply.
void GetRepoISOs(web::Context& ctx, const Services& services);

// GET /repos/:id/repoisos/:isoId/download. Serves the record's file as an
// attachment through the HTTP layer's file response (ranges, conditional
// requests), keeping the record's is_missing column in step with what it
// finds:
//   * nothing at the path (a path through a file and a loop of links
//     included), or a file that, links resolved, lies outside the
//     repository's storage root: flagged missing, 404 "file not found";
//   * a directory, FIFO, device or socket: flagged missing, 400 "path is a
//     directory";
//   * a regular file inside the storage root: flag cleared, file served
//     (its resolved path) under the record's trimmed file name, else the last
//     element of its path (buildAttachmentContentDisposition).
// Other answers: 400 "missing id or isoId", 404 "repo not found", 500 "query
// repo failed: ", 400 "prepare repo db failed: ", 404 "repo iso record not
// found", 500 "query repo iso failed: ", 400 "invalid source path: ", 500
// "stat file failed: " and the flag-update failures (each with the cause).
// Logs only its start line.
void DownloadRepoISO(web::Context& ctx, const Services& services);

// DELETE /repos/:id/repoisos/:isoId with an optional {"delete_file": bool}.
// Allowed when the repository's delete_button is on, or when the record is
// stored as missing and its file, examined again, is not a regular file
// inside the storage root; otherwise 403 "delete button is disabled for this
// repository". With delete_file the file (or empty directory) at the
// record's path is removed first; a path whose folder leads, links resolved,
// out of the storage root is refused with 400 "invalid source path: path out
// of root". Then the row goes. 200 with message, repo_id, iso_id, path,
// record_deleted, delete_file, file_existed, file_deleted, file_missing
// (sorted keys). Writes no log line.
void DeleteRepoISO(web::Context& ctx, const Services& services);

}  // namespace handlers
