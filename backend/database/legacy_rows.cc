#include "database/legacy_rows.h"

#include <algorithm>
#include <memory>

#include "database/required_db.h"
#include "legacy/legacy_list.h"

namespace database {

base::StatusOr<std::vector<legacy::ISOs>> ListLegacyRows(const std::shared_ptr<orm::DB>& main_db) {
  ASSIGN_OR_RETURN(orm::DB * db, RequireDB(main_db));
  return legacy::ListLegacyISOs(*db);
}

base::StatusOr<legacy::ISOs> FindLegacyRow(const std::shared_ptr<orm::DB>& main_db, uint64_t id) {
  ASSIGN_OR_RETURN(orm::DB * db, RequireDB(main_db));
  return legacy::FindLegacyISO(*db, id);
}

base::StatusOr<std::vector<legacy::ISOs>> FindLegacyRowsAtPath(
    const std::shared_ptr<orm::DB>& main_db, const std::string& path) {
  ASSIGN_OR_RETURN(orm::DB * db, RequireDB(main_db));
  return legacy::FindLegacyISOsByPath(*db, path);
}

base::Status DeleteLegacyRowsWithID(const std::shared_ptr<orm::DB>& main_db, uint64_t id) {
  ASSIGN_OR_RETURN(orm::DB * db, RequireDB(main_db));
  return legacy::DeleteLegacyISOsWithID(*db, id).status();
}

base::StatusOr<int64_t> AssignMissingLegacyIDs(const std::shared_ptr<orm::DB>& main_db) {
  ASSIGN_OR_RETURN(orm::DB * db, RequireDB(main_db));
  ASSIGN_OR_RETURN(std::vector<legacy::ISOs> rows, legacy::ListLegacyISOs(*db));
  uint64_t highest = 0;
  for (const legacy::ISOs& row : rows) highest = std::max(highest, row.ID);
  int64_t updated = 0;
  for (const legacy::ISOs& row : rows) {
    if (row.ID != 0) continue;
    ++highest;
    base::StatusOr<int64_t> changed = legacy::AssignLegacyISOID(*db, row.Path, highest);
    // Only rows that really received an id are counted as repaired.
    if (changed.ok()) updated += *changed;
  }
  return updated;
}

}  // namespace database
