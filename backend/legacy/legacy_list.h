// The statements on the legacy flat list (table "is_os" of the main
// database), one named function each, for its endpoints and start-up steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "legacy/isos.h"
#include "orm/conn.h"

namespace legacy {

// Every row, in the order the table gives them.
base::StatusOr<std::vector<legacy::ISOs>> ListLegacyISOs(orm::Conn& main_db);

// Every row, ascending id.
base::StatusOr<std::vector<legacy::ISOs>> ListLegacyISOsByID(orm::Conn& main_db);

// The row whose id is `id` (kNotFound when there is none).
base::StatusOr<legacy::ISOs> FindLegacyISO(orm::Conn& main_db, uint64_t id);

// The rows whose path is exactly `path`.
base::StatusOr<std::vector<legacy::ISOs>> FindLegacyISOsByPath(orm::Conn& main_db,
                                                               const std::string& path);

// Deletes the rows whose id is `id`; gives how many went (none is success).
base::StatusOr<int64_t> DeleteLegacyISOsWithID(orm::Conn& main_db, uint64_t id);

// Gives `id` to the rows of `path` whose id is 0; gives how many changed.
base::StatusOr<int64_t> AssignLegacyISOID(orm::Conn& main_db, const std::string& path, uint64_t id);

// SQLite row id and path of a row.
struct LegacyRowPath {
  int64_t row_key = 0;
  std::string path;
};

// Row id and path of every row, in the order the table gives them (the same
// table scan as ListLegacyISOs).
base::StatusOr<std::vector<LegacyRowPath>> ListLegacyRowPaths(orm::Conn& main_db);

// Deletes the rows of the given SQLite row ids in one statement, whatever
// their number: the ids travel as one bound JSON array.
base::Status DeleteLegacyRowsByRowKey(orm::Conn& main_db, const std::vector<int64_t>& row_keys);

}  // namespace legacy
