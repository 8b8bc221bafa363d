#include "database/legacy_rows.h"

#include <algorithm>
#include <memory>

#include "legacy/legacy_list.h"

namespace database {

base::StatusOr<std::vector<legacy::ISOs>> ListLegacyRows(orm::DB& main_db) {
  return legacy::ListLegacyISOs(main_db);
}

base::StatusOr<legacy::ISOs> FindLegacyRow(orm::DB& main_db, uint64_t id) {
  return legacy::FindLegacyISO(main_db, id);
}

base::StatusOr<std::vector<legacy::ISOs>> FindLegacyRowsAtPath(orm::DB& main_db,
                                                               const std::string& path) {
  return legacy::FindLegacyISOsByPath(main_db, path);
}

base::Status DeleteLegacyRowsWithID(orm::DB& main_db, uint64_t id) {
  return legacy::DeleteLegacyISOsWithID(main_db, id).status();
}

base::StatusOr<int64_t> AssignMissingLegacyIDs(orm::DB& main_db) {
  ASSIGN_OR_RETURN(std::vector<legacy::ISOs> rows, legacy::ListLegacyISOs(main_db));
  uint64_t highest = 0;
  for (const legacy::ISOs& row : rows) highest = std::max(highest, row.ID);
  int64_t updated = 0;
  for (const legacy::ISOs& row : rows) {
    if (row.ID != 0) continue;
    ++highest;
    base::StatusOr<int64_t> changed = legacy::AssignLegacyISOID(main_db, row.Path, highest);
    // Only rows that really received an id are counted as repaired.
    if (changed.ok()) updated += *changed;
  }
  return updated;
}

}  // namespace database
