/*
 * Numbers rows whose id is 0 after the highest existing id, in list order: with ids 3, 0, 5, 0 the
 * zero rows get 6 and 7. The counter advances before each write, so a failed write still uses up
 * its id.
 */
#include "database/legacy_rows.h"

#include <algorithm>
#include <vector>

#include "legacy/isos.h"
#include "legacy/legacy_list.h"

namespace database {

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
