// A database handle as it is handed down to an operation: null where none
// was opened (a test that runs a route without one), which the operation
// reports where it first needs the database.
#pragma once

#include <memory>

#include "base/status.h"
#include "orm/db.h"

namespace database {

// The database `db` holds; kInternal "database is not initialized" when it
// is null.
base::StatusOr<orm::DB*> RequireDB(const std::shared_ptr<orm::DB>& db);

}  // namespace database
