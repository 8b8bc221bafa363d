// Storing a catalogue record's missing flag.
#pragma once

#include "base/status.h"
#include "models/repoiso.h"
#include "orm/conn.h"

namespace records {

// Sets "is_missing" of the record's row (by its ID) to `missing`, touching no
// other column, on a repository database handle or inside a transaction.
// No record, or a record whose IsMissing already equals `missing`: success
// without a statement. A row that no longer exists is no error. On success
// the record holds the new flag; on failure it is left as it was and the
// database error is returned.
base::Status updateRepoISOMissingFlag(orm::Conn& repo_db, models::RepoISO* record, bool missing);

}  // namespace records
