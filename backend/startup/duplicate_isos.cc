#include "startup/duplicate_isos.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "database/main_db.h"
#include "json/json.h"
#include "orm/db.h"

namespace startup {
namespace {

// Row key and path of every legacy row, in the order a plain select gives
// them ("*" keeps the same table scan as the record query).
struct LegacyRowPath {
  int64_t row_key = 0;
  std::string path;
};

base::StatusOr<std::vector<LegacyRowPath>> selectRowPaths(orm::DB& db) {
  ASSIGN_OR_RETURN(orm::Rows rows, db.Query("SELECT rowid AS discshelf_row_key, * FROM `is_os`"));
  int key_col = -1;
  int path_col = -1;
  for (size_t i = 0; i < rows.columns.size(); ++i) {
    if (rows.columns[i] == "discshelf_row_key" && key_col < 0) key_col = static_cast<int>(i);
    if (rows.columns[i] == "path" && path_col < 0) path_col = static_cast<int>(i);
  }
  if (key_col < 0 || path_col < 0) return base::InternalError("is_os: missing path column");
  std::vector<LegacyRowPath> out;
  out.reserve(rows.rows.size());
  for (const std::vector<orm::Value>& row : rows.rows) {
    LegacyRowPath item;
    orm::ReadValue(row[key_col], &item.row_key);
    orm::ReadValue(row[path_col], &item.path);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

base::Status DeleteDuplicateISOs() {
  ASSIGN_OR_RETURN(std::vector<LegacyRowPath> rows, selectRowPaths(*database::MainDB()));
  std::unordered_set<std::string> seen;
  json::Value later = json::Value::array();
  for (const LegacyRowPath& row : rows) {
    if (!seen.insert(row.path).second) later.push_back(row.row_key);
  }
  if (later.empty()) {
    base::PrintStdout("[ISO] 未发现path重复记录，无需删除");
    return base::Status::Ok();
  }
  base::PrintStdout(base::StrFormat("[ISO] 删除path重复记录 %zu 条\n", later.size()));
  // One statement whatever the number of rows: the keys travel as one bound
  // JSON array instead of one placeholder each.
  return database::MainDB()
      ->Exec("DELETE FROM `is_os` WHERE rowid IN (SELECT value FROM json_each(?))",
             {json::Serialize(later)})
      .status();
}

}  // namespace startup
