// The location endpoints of a repository: the external devices it may live
// on, the folders of a storage root it may be placed in, and the change of
// its location. They work on the registry row only; no catalogue file moves.
//
// The three take ":id" as it stands in the path (not trimmed): a text that is
// not an unsigned decimal key, one with a blank in it included, finds no row.
// Common errors: 400 "missing id"; 404 "repo not found"; 500 "db query
// failed: <cause>". Each handler logs "<Name>: start method=%s path=%s
// remote=%s" first.
#pragma once

#include "handlers/services.h"
#include "web/context.h"

namespace handlers {

// GET /repos/:id/path/external-devices. The directories directly under the
// media root (by directory-entry type: links and files are left out), except
// "RemoteFS", sorted by name: 200 {"devices": [{"name": ...}, ...]}. 500
// "unable to read external root" when the media root cannot be read.
void ListExternalRepoDevices(web::Context& ctx, const Services& services);

// GET /repos/:id/path/options?internal=&external_device_name=&dir=. The
// sub-directories (hidden ones included, links left out) of "dir" below the
// home root (internal) or below a device directory: 200 {"dir",
// "entries": [{"name", "isDir": true, "size": 0}], "external_device_name",
// "internal"}. "internal" defaults to the stored flag and is true only for
// "true" or "1"; the device name defaults to the stored one.
// Errors: 400 "invalid dir: ...", "invalid external_device_name: ...",
// "external device out of root", "external device path is not a directory",
// "dir out of root" (also when a symbolic link on the way leads out of the
// storage root); 404 "external device not found"; 500 "unable to read
// external device", "unable to read directory" (a missing one included).
void ListRepoPathOptions(web::Context& ctx, const Services& services);

// PUT /repos/:id/path {"root_path", "is_internal", "external_device_name"}.
// Points the repository at a new root (which must already exist) and
// bootstraps it there: the new place's database (created empty when
// missing) becomes its catalogue. 200 with the registry row as stored.
//
// The new location is checked before anything is saved: its root is
// resolved and its database opened and its metadata row and binding checked
// (in a transaction that is rolled back); a failure answers 500 "sync repo
// metadata failed: <cause>" and leaves the registry row as it was. A basic
// repository's root must stay within the home root, which a relative root
// never does: 400 "basic repository root must stay within the home root:
// <cause>", nothing written.
// From the check to the reload the move holds the catalogue locks of the
// database at the old and at the new place (catalogue/repo_move.h): an
// operation on the repository's records runs wholly before or after it.
// Other errors: 400 "invalid request", "invalid root_path: ...", "invalid
// external_device_name: ..."; 500 "db update failed: ...", "sync repo
// metadata failed: ..." (the bootstrap after the save), "reload repository
// failed: ...".
void UpdateRepoPath(web::Context& ctx, const Services& services);

}  // namespace handlers
