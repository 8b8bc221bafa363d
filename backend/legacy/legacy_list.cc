/*
 * Runs the legacy flat list's queries and changes through the record mapper's Find, FindByKey,
 * Delete and UpdateWhere, plus two raw SQL statements that work on SQLite row ids rather than the
 * id column. ListLegacyRowPaths and DeleteLegacyRowsByRowKey pair up: the row keys one returns are
 * the ones the other deletes.
 */
#include "legacy/legacy_list.h"

#include <utility>

#include "json/json.h"
#include "orm/value.h"

namespace legacy {

base::StatusOr<std::vector<legacy::ISOs>> ListLegacyISOs(orm::Conn& main_db) {
  return main_db.Find<legacy::ISOs>();
}

base::StatusOr<std::vector<legacy::ISOs>> ListLegacyISOsByID(orm::Conn& main_db) {
  // An empty condition with no arguments, so only the order clause differs from ListLegacyISOs.
  return main_db.Find<legacy::ISOs>("", {}, "id ASC");
}

base::StatusOr<legacy::ISOs> FindLegacyISO(orm::Conn& main_db, uint64_t id) {
  return main_db.FindByKey<legacy::ISOs>(id);
}

base::StatusOr<std::vector<legacy::ISOs>> FindLegacyISOsByPath(orm::Conn& main_db,
                                                               const std::string& path) {
  return main_db.Find<legacy::ISOs>("path = ?", {path});
}

base::StatusOr<int64_t> DeleteLegacyISOsWithID(orm::Conn& main_db, uint64_t id) {
  return main_db.Delete<legacy::ISOs>("id = ?", {id});
}

base::StatusOr<int64_t> AssignLegacyISOID(orm::Conn& main_db, const std::string& path,
                                          uint64_t id) {
  // The id = 0 test limits this to rows still without an id, so a second call with the same path
  // changes none.
  return main_db.UpdateWhere<legacy::ISOs>("path = ? AND id = 0", {path}, {{"id", id}});
}

base::StatusOr<std::vector<LegacyRowPath>> ListLegacyRowPaths(orm::Conn& main_db) {
  // "*" keeps the same table scan, and so the same order, as the record query.
  ASSIGN_OR_RETURN(orm::Rows rows,
                   main_db.Query("SELECT rowid AS discshelf_row_key, * FROM `is_os`"));
  // The first column of each name wins, so the row id selected first cannot be shadowed by a table
  // column of the same name.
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

base::Status DeleteLegacyRowsByRowKey(orm::Conn& main_db, const std::vector<int64_t>& row_keys) {
  // json_each turns the one bound array text into rows, so the statement needs one parameter for
  // any number of keys; an empty vector deletes nothing.
  json::Value keys = json::Value::array();
  for (int64_t key : row_keys) keys.push_back(key);
  return main_db
      .Exec("DELETE FROM `is_os` WHERE rowid IN (SELECT value FROM json_each(?))",
            {json::Serialize(keys)})
      .status();
}

}  // namespace legacy
