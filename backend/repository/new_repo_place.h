// The place of a repository about to be registered: its root directory is
// made, and a repository database already lying there is recognised by the
// UUID of its metadata row, so that the registration takes that repository
// over instead of starting a new one.
#pragma once

#include <string>

#include "base/status.h"
#include "models/repository.h"
#include "repository/registry.h"

namespace repository {

// Makes sure the root directory of a repository that is not basic exists
// (a basic repository: nothing done). The root is the home root, or the
// device directory under the media root, joined with the stored root path
// ("/" names that directory itself). Every missing directory is created with
// mode 0755 and stays whatever happens later; a device directory is never
// created.
//
// Errors: "repo root_path is empty"; "invalid external device: <cause>";
// "external device not found"; "stat external device failed: <cause>";
// "external device path is not a directory"; "repo root out of boundary"
// (lexically, or through a symbolic link on the way); "create repo root
// failed: <cause>" (also when the target exists as something else);
// "stat repo root failed: <cause>"; "repo root is not a directory".
base::Status ensureRepoRootExistsForCreate(const models::Repository& repo);

struct ExistingRepoUUID {
  std::string uuid;    // trimmed; empty unless found
  bool found = false;  // true only with a UUID that is not blank
};

// Looks at the database file this repository will use (resolveRepoDBPath)
// without creating or changing anything: no file there, no table
// "repo_info", no row with id 1 or a blank UUID in it are "not found". The
// handle opened on the file is closed before returning.
//
// Errors: resolveRepoDBPath's, unchanged; "stat repo db failed: <cause>";
// "open existing repo db failed: <cause>" (also for a path that is not a
// regular file inside the root, or a file SQLite cannot read);
// "query repo_info failed: <cause>".
base::StatusOr<ExistingRepoUUID> detectExistingRepoUUIDForCreate(const Registry& registry,
                                                                 const models::Repository& repo);

}  // namespace repository
