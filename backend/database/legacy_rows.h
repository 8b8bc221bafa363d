// The repair of the legacy flat list (legacy/legacy_list.h) on the main
// database that takes more than one of its statements.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "orm/db.h"

namespace database {

// Gives each row whose id is 0 the next id after the highest one, row by
// row in the table's order; how many rows received one (a row whose write
// fails is skipped). Errors: the listing's.
base::StatusOr<int64_t> AssignMissingLegacyIDs(orm::DB& main_db);

}  // namespace database
