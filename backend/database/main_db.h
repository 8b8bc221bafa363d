// The main database handle shared by every request and worker: set once at
// start-up (InitDB), or by a test for the handlers it runs.
#pragma once

#include <memory>

#include "base/status.h"
#include "orm/db.h"

namespace database {

// Keeps `db` as the main database handle (null unsets it).
void SetDB(std::shared_ptr<orm::DB> db);

// The main database handle; kInternal "database is not initialized" while
// none is set.
base::StatusOr<std::shared_ptr<orm::DB>> MainDB();

// The main database handle, null while none is set: for an operation that
// is handed the handle and reports its absence itself (RequireDB).
std::shared_ptr<orm::DB> MainDBHandle();

}  // namespace database
