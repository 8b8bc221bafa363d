#include "database/legacy_rows.h"

#include <algorithm>
#include <memory>

#include "database/main_db.h"
#include "legacy/legacy_list.h"

namespace database {

base::StatusOr<std::vector<legacy::ISOs>> ListLegacyRows() {
  ASSIGN_OR_RETURN(std::shared_ptr<orm::DB> db, MainDB());
  return legacy::ListLegacyISOs(*db);
}

base::StatusOr<legacy::ISOs> FindLegacyRow(uint64_t id) {
  ASSIGN_OR_RETURN(std::shared_ptr<orm::DB> db, MainDB());
  return legacy::FindLegacyISO(*db, id);
}

base::StatusOr<std::vector<legacy::ISOs>> FindLegacyRowsAtPath(const std::string& path) {
  ASSIGN_OR_RETURN(std::shared_ptr<orm::DB> db, MainDB());
  return legacy::FindLegacyISOsByPath(*db, path);
}

base::Status DeleteLegacyRowsWithID(uint64_t id) {
  ASSIGN_OR_RETURN(std::shared_ptr<orm::DB> db, MainDB());
  return legacy::DeleteLegacyISOsWithID(*db, id).status();
}

base::StatusOr<int64_t> AssignMissingLegacyIDs() {
  ASSIGN_OR_RETURN(std::shared_ptr<orm::DB> db, MainDB());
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
