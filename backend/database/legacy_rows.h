// The legacy flat list (legacy/legacy_list.h) on the main database, for the
// endpoints that serve it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "legacy/isos.h"
#include "orm/db.h"

namespace database {

// Every row, in the order the table gives them.
base::StatusOr<std::vector<legacy::ISOs>> ListLegacyRows(orm::DB& main_db);

// The row whose id is `id` (kNotFound when there is none).
base::StatusOr<legacy::ISOs> FindLegacyRow(orm::DB& main_db, uint64_t id);

// The rows whose path is exactly `path`.
base::StatusOr<std::vector<legacy::ISOs>> FindLegacyRowsAtPath(orm::DB& main_db,
                                                               const std::string& path);

// Deletes the rows whose id is `id` (none is success).
base::Status DeleteLegacyRowsWithID(orm::DB& main_db, uint64_t id);

// Gives each row whose id is 0 the next id after the highest one, row by
// row in the table's order; how many rows received one (a row whose write
// fails is skipped). Errors: the listing's.
base::StatusOr<int64_t> AssignMissingLegacyIDs(orm::DB& main_db);

}  // namespace database
