// The main database handle shared by every request and worker, set once at
// start-up.
#pragma once

#include <memory>

#include "orm/db.h"

namespace database {

// Keeps the main database handle (start-up, right after InitDB).
void SetDB(std::shared_ptr<orm::DB> db);
// The main database handle; null before SetDB.
const std::shared_ptr<orm::DB>& MainDB();

}  // namespace database
