// The registry endpoints: list, create, rename / flag and delete the
// repositories of the main database's "repositories" table. A repository's
// UUID, name and basic flag live in its own metadata row; the registry row
// holds a copy that every listing and update brings back in step.
#pragma once

#include "handlers/services.h"
#include "web/context.h"

namespace handlers {

// GET /repos: every registry row, basic rows first, then by ascending id,
// after refreshing each row's cached identity from its metadata row
// (failures only logged). 200 with the JSON array; 500 "db query failed: "
// or "db requery failed: " with the cause.
void GetRepos(web::Context& ctx, const Services& services);

// POST /repos {"name", "root_path", "db_filename", "is_internal",
// "external_device_name", "repo_type"}: registers a repository on an internal
// directory or an external device, creating its root. Over a place that
// already holds a repository database with a UUID, that repository is taken
// over (identity, switches, binding, catalogue); otherwise the row gets a new
// UUID and the preset of its type, and its tree is indexed in the background.
// 200 with the new row; 400 for bad input ("invalid request", "name
// required", "invalid root_path: ...", "invalid external_device_name: ...",
// "invalid repo_type: ..."); 500 for the failures of the later steps, after
// which the registry row is removed again where it had been inserted.
void CreateRepo(web::Context& ctx, const Services& services);

// PUT /repos/:id {"name", "basic"}: new name and / or basic flag, written to
// the metadata row and copied back into the registry row. 200 with the row;
// 400 "missing id", "invalid request", "at least one of name or basic is
// required", "name required", and "basic repository root must stay within
// the home root: ..." when flagging a row basic would give the basic
// repository a root outside the home root (nothing is written); 404 "repo not
// found"; 500 for database and metadata failures.
void UpdateRepo(web::Context& ctx, const Services& services);

// DELETE /repos/:id: removes the registry row only (files, database and
// metadata stay on disk). 204 without body, also when no row has that id or
// the id is not a number; 400 "missing id"; 500 "db delete failed: ...".
void DeleteRepo(web::Context& ctx, const Services& services);

}  // namespace handlers
