/*
 * Turns a TableSchema into the DDL text the mapper runs: CREATE TABLE, ALTER TABLE ADD COLUMN and
 * CREATE INDEX statements, with every identifier passed through QuoteIdent. ColumnClause builds
 * each column's type, key, NOT NULL and DEFAULT part and is shared by table creation and column
 * addition. The two differ only in whether a NOT NULL column without a declared default gets its
 * type's zero literal.
 */
#include "orm/schema.h"

namespace orm {
namespace {

// Zero value by declared type: numeric gets false and integer gets 0; every other type falls to
// the empty text literal.
std::string ZeroLiteral(const ColumnSchema& c) {
  if (c.sql_type == "numeric") return "false";
  if (c.sql_type == "integer") return "0";
  return "''";
}

std::string ColumnClause(const ColumnSchema& c, bool for_add_column) {
  std::string sql = QuoteIdent(c.column) + " " + c.sql_type;
  // AUTOINCREMENT is only accepted on an inline PRIMARY KEY, so such a key is declared here and
  // CreateTableSQL skips its table-level clause.
  if (c.def.primary_key && c.def.auto_increment) sql += " PRIMARY KEY AUTOINCREMENT";
  if (c.def.not_null) sql += " NOT NULL";
  if (c.def.default_sql != nullptr) {
    sql += " DEFAULT ";
    sql += c.def.default_sql;
  } else if (for_add_column && c.def.not_null) {
    sql += " DEFAULT " + ZeroLiteral(c);
  }
  return sql;
}

}  // namespace

int TableSchema::IndexOf(std::string_view column) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].column == column) return static_cast<int>(i);
  }
  return -1;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    // A backtick inside the name is doubled, so a`b becomes `a``b`.
    if (c == '`') out += '`';
  }
  out += '`';
  return out;
}

std::string IndexName(std::string_view table, std::string_view column) {
  // Unquoted here; CreateIndexSQL quotes the joined name as a whole.
  return "idx_" + std::string(table) + "_" + std::string(column);
}

std::string CreateTableSQL(const TableSchema& schema) {
  std::string sql = "CREATE TABLE " + QuoteIdent(schema.table) + " (";
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    if (i > 0) sql += ",";
    sql += ColumnClause(schema.columns[i], /*for_add_column=*/false);
  }
  // A key without automatic numbering is declared after all columns; for settings this appends
  // ,PRIMARY KEY (`id`).
  if (schema.primary_key >= 0) {
    const ColumnSchema& pk = schema.columns[schema.primary_key];
    if (!pk.def.auto_increment) sql += ",PRIMARY KEY (" + QuoteIdent(pk.column) + ")";
  }
  sql += ")";
  return sql;
}

std::string AddColumnSQL(const TableSchema& schema, const ColumnSchema& column) {
  return "ALTER TABLE " + QuoteIdent(schema.table) + " ADD COLUMN " +
         ColumnClause(column, /*for_add_column=*/true);
}

std::string CreateIndexSQL(const TableSchema& schema, const ColumnSchema& column) {
  return std::string(column.def.unique_index ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
         QuoteIdent(IndexName(schema.table, column.column)) + " ON " + QuoteIdent(schema.table) +
         "(" + QuoteIdent(column.column) + ")";
}

}  // namespace orm
