// The table description of a record type, derived once from its Fields(),
// and the DDL the mapper writes for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/record.h"

namespace orm {

struct ColumnSchema {
  std::string field;     // field name, e.g. "UpdatedAt"
  std::string column;    // column name, e.g. "updated_at"
  std::string sql_type;  // "integer", "text", "numeric" or "datetime"
  base::ColumnDef def;
};

struct TableSchema {
  std::string table;
  std::vector<ColumnSchema> columns;  // field order = column order
  int primary_key = -1;               // index into columns, -1 when none
  int created_at = -1;                // the time field "CreatedAt", -1 when none
  int updated_at = -1;                // the time field "UpdatedAt", -1 when none

  // Index of the column with that name, -1 when the table has none.
  int IndexOf(std::string_view column) const;
};

// `name` quoted as an identifier: `name`.
std::string QuoteIdent(std::string_view name);
// "idx_<table>_<column>".
std::string IndexName(std::string_view table, std::string_view column);

// CREATE TABLE `t` (`id` integer PRIMARY KEY AUTOINCREMENT,`x` text,...): columns in
// order, NOT NULL and DEFAULT clauses, a table-level PRIMARY KEY for a key
// without automatic numbering.
std::string CreateTableSQL(const TableSchema& schema);
// ALTER TABLE `t` ADD COLUMN ...; a NOT NULL column without a declared default
// gets the zero value of its type as default, since SQLite cannot add it
// otherwise to a table that has rows.
std::string AddColumnSQL(const TableSchema& schema, const ColumnSchema& column);
// CREATE [UNIQUE] INDEX `idx_t_c` ON `t`(`c`).
std::string CreateIndexSQL(const TableSchema& schema, const ColumnSchema& column);

namespace internal {
template <typename T>
const char* SqlTypeOf() {
  if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) return "integer";
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
    return "numeric";
  }
  if constexpr (std::is_same_v<T, std::string>) return "text";
  if constexpr (std::is_same_v<T, base::Time>) return "datetime";
}

template <typename R>
TableSchema BuildSchema() {
  TableSchema s;
  s.table = R::TableName();
  for (const base::FieldDesc<R>& f : R::Fields()) {
    ColumnSchema c{f.name, f.column, "", f.def};
    std::visit(
        [&c](auto member) {
          using T = std::remove_cvref_t<decltype(std::declval<R&>().*member)>;
          c.sql_type = SqlTypeOf<T>();
        },
        f.member);
    int index = static_cast<int>(s.columns.size());
    if (f.def.primary_key) s.primary_key = index;
    if (c.sql_type == "datetime" && c.field == "CreatedAt") s.created_at = index;
    if (c.sql_type == "datetime" && c.field == "UpdatedAt") s.updated_at = index;
    s.columns.push_back(std::move(c));
  }
  return s;
}
}  // namespace internal

// The schema of record type R, built on first use.
template <typename R>
const TableSchema& SchemaOf() {
  static const TableSchema kSchema = internal::BuildSchema<R>();
  return kSchema;
}

}  // namespace orm
