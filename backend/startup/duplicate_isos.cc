/*
 * Deletes the later rows of the legacy list whose path repeats an earlier one, keeping the first
 * of each, and prints the count on standard output.
 */
#include "startup/duplicate_isos.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "legacy/legacy_list.h"
#include "orm/db.h"

namespace startup {

base::Status DeleteDuplicateISOs(orm::Conn& main_db) {
  ASSIGN_OR_RETURN(std::vector<legacy::LegacyRowPath> rows, legacy::ListLegacyRowPaths(main_db));
  std::unordered_set<std::string> seen;
  std::vector<int64_t> later;
  for (const legacy::LegacyRowPath& row : rows) {
    // The insert fails for a path already seen, so that row's key goes on the delete list: paths
    // p, q, p give one key, the one of the third row.
    if (!seen.insert(row.path).second) later.push_back(row.row_key);
  }
  if (later.empty()) {
    base::PrintStdout("[ISO] 未发现path重复记录，无需删除");
    return base::Status::Ok();
  }
  base::PrintStdout(base::StrFormat("[ISO] 删除path重复记录 %zu 条\n", later.size()));
  return legacy::DeleteLegacyRowsByRowKey(main_db, later);
}

}  // namespace startup
