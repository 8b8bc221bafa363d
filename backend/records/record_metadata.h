// Storing what an examination of a record's file found (its size, digest,
// presence) in the record's row.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "models/repoiso.h"
#include "orm/db.h"
#include "orm/value.h"
#include "repository/registry.h"

namespace records {

// Stores `sets` in the row of `examined` (a record of the repository with
// root `root` whose database is `repo_db`). Under the repository's catalogue
// lock the row is read again first: when it
// is gone, or names another path than the one examined (a move, a manual edit
// or a re-index came between), nothing is stored and the error is
// recordGoneError(), since what was measured belongs to no file the row
// names. Database failures are returned as they are. The path noted as
// changed is resolved against `registry`.
base::Status storeExaminedMetadata(repository::Registry& registry, orm::DB& repo_db,
                                   const std::string& root, const models::RepoISO& examined,
                                   const orm::Assignments& sets);

}  // namespace records
