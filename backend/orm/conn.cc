/*
 * Runs SQL for a schema-driven table layer. Each statement goes through Run or ForEachRow, which
 * use the SQLite handle through WithHandle, time the call and log it with its status and row
 * count. Exec, Query, QueryInt64 and QueryText wrap Run. The migration, insert, select, update and
 * delete helpers build SQL from a TableSchema with quoted identifiers and bind values as
 * placeholders. Migrations and multi-row inserts run their statements inside Atomically.
 */
#include "orm/conn.h"

#include <algorithm>
#include <chrono>

#include "orm/sqlite_conn.h"
#include "orm/statement_log.h"

namespace orm {

base::StatusOr<Rows> Conn::Run(std::string_view sql, const Args& args, Loc loc, bool want_row) {
  const auto start = std::chrono::steady_clock::now();
  Rows rows;
  base::Status st = WithHandle([&](sqlite3* h) { return RunStatement(h, sql, args, &rows); });
  // want_row turns an empty result into NotFound; QueryInt64, QueryText and Select with first rely
  // on this before they touch rows.front().
  if (st.ok() && want_row && rows.rows.empty()) st = base::NotFoundError("record not found");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Statements that return columns count their rows; others, such as UPDATE, count rows_affected.
  const int64_t count =
      rows.columns.empty() ? rows.rows_affected : static_cast<int64_t>(rows.rows.size());
  // Failures are logged too, before the error is returned.
  LogStatement(loc, st, elapsed, count, sql, args);
  if (!st.ok()) return st;
  return rows;
}

base::Status Conn::ForEachRow(std::string_view sql, const Args& args, const RowFn& fn, Loc loc) {
  const auto start = std::chrono::steady_clock::now();
  StepOutcome outcome;
  base::Status st = WithHandle([&](sqlite3* h) {
    outcome = StepStatement(h, sql, args, fn);
    return outcome.status;
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A read the callback ended is no failed statement; its time, the
  // callback's included, still counts for the slow-statement line.
  LogStatement(loc, outcome.stopped_by_fn ? base::Status::Ok() : st, elapsed, outcome.rows, sql,
               args);
  // The caller still gets the status from the handle and the step, even when the callback stopped
  // the read.
  return st;
}

base::StatusOr<int64_t> Conn::Exec(std::string_view sql, const Args& args, Loc loc) {
  ASSIGN_OR_RETURN(Rows rows, Run(sql, args, loc, /*want_row=*/false));
  return rows.rows_affected;
}

base::StatusOr<Rows> Conn::Query(std::string_view sql, const Args& args, Loc loc) {
  return Run(sql, args, loc, /*want_row=*/false);
}

base::StatusOr<int64_t> Conn::QueryInt64(std::string_view sql, const Args& args, Loc loc) {
  ASSIGN_OR_RETURN(Rows rows, Run(sql, args, loc, /*want_row=*/true));
  int64_t v = 0;
  // A first row with no values leaves 0; otherwise ReadValue converts the first column, as with
  // the count(*) queries below.
  if (!rows.rows.front().empty()) ReadValue(rows.rows.front().front(), &v);
  return v;
}

base::StatusOr<std::string> Conn::QueryText(std::string_view sql, const Args& args, Loc loc) {
  ASSIGN_OR_RETURN(Rows rows, Run(sql, args, loc, /*want_row=*/true));
  std::string v;
  if (!rows.rows.front().empty()) ReadValue(rows.rows.front().front(), &v);
  return v;
}

std::string Conn::KeyWhere(const TableSchema& schema) const {
  // A negative primary_key falls back to column 0, matching how UpdateWholeRow binds the key.
  const int pk = std::max(schema.primary_key, 0);
  return QuoteIdent(schema.columns[pk].column) + " = ?";
}

base::StatusOr<std::vector<std::string>> Conn::PlanMigration(const TableSchema& schema, Loc loc) {
  std::vector<std::string> plan;
  ASSIGN_OR_RETURN(
      int64_t tables,
      QueryInt64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                 {schema.table}, loc));
  // A missing table gets one CREATE TABLE; an existing one only gains the columns it lacks, since
  // nothing here drops or alters a column.
  if (tables == 0) {
    plan.push_back(CreateTableSQL(schema));
  } else {
    ASSIGN_OR_RETURN(Rows existing,
                     Query("SELECT name FROM pragma_table_info(?)", {schema.table}, loc));
    for (const ColumnSchema& column : schema.columns) {
      const bool present = std::any_of(existing.rows.begin(), existing.rows.end(),
                                       [&](const std::vector<Value>& row) {
                                         // A name that is not text never matches, so that column
                                         // is planned as an added column.
                                         const auto* name = std::get_if<std::string>(&row[0]);
                                         return name != nullptr && *name == column.column;
                                       });
      if (!present) plan.push_back(AddColumnSQL(schema, column));
    }
  }
  for (const ColumnSchema& column : schema.columns) {
    if (!column.def.index && !column.def.unique_index) continue;
    int64_t found = 0;
    // Without a table no index can exist yet, so the lookup is skipped and every indexed column
    // gets a CREATE INDEX.
    if (tables != 0) {
      ASSIGN_OR_RETURN(found,
                       QueryInt64("SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                                  "AND tbl_name = ? AND name = ?",
                                  {schema.table, IndexName(schema.table, column.column)}, loc));
    }
    if (found == 0) plan.push_back(CreateIndexSQL(schema, column));
  }
  return plan;
}

base::Status Conn::MigrateTable(const TableSchema& schema, Loc loc) {
  // The check alone only reads, so opening a database whose tables are up to
  // date does not wait for a writer that holds the database.
  ASSIGN_OR_RETURN(std::vector<std::string> plan, PlanMigration(schema, loc));
  // When the table is up to date, no write lock is taken.
  if (plan.empty()) return base::Status::Ok();
  // Planned again under the write lock: another handle may have migrated
  // the file in the meantime.
  return Atomically(
      [&](Conn& c) -> base::Status {
        ASSIGN_OR_RETURN(std::vector<std::string> locked_plan, c.PlanMigration(schema, loc));
        // Statements run in plan order, so CREATE TABLE comes before its indexes, and the first
        // failure returns its status from the callback.
        for (const std::string& ddl : locked_plan) RETURN_IF_ERROR(c.Exec(ddl, {}, loc).status());
        return base::Status::Ok();
      },
      loc);
}

base::StatusOr<std::vector<int64_t>> Conn::InsertRows(const TableSchema& schema,
                                                      const std::vector<std::vector<Value>>& rows,
                                                      Loc loc) {
  const size_t ncols = schema.columns.size();
  std::string head = "INSERT INTO " + QuoteIdent(schema.table) + " (";
  for (size_t i = 0; i < ncols; ++i) {
    if (i > 0) head += ",";
    head += QuoteIdent(schema.columns[i].column);
  }
  head += ") VALUES ";
  std::string tuple = "(";
  for (size_t i = 0; i < ncols; ++i) tuple += i > 0 ? ",?" : "?";
  tuple += ")";

  int limit = 0;
  RETURN_IF_ERROR(WithHandle([&](sqlite3* h) {
    limit = VariableLimit(h);
    return base::Status::Ok();
  }));
  // A limit of 999 with 4 columns gives 249 rows per statement; a table wider than the limit still
  // gets one row per statement.
  const size_t per_statement = std::max<size_t>(1, static_cast<size_t>(limit) / ncols);
  const int pk = schema.primary_key;
  auto numbered_by_sqlite = [pk](const std::vector<Value>& row) {
    // SQLite numbers a row when the table has a key column and the row's key is Null.
    return pk >= 0 && std::holds_alternative<Null>(row[pk]);
  };

  // One statement per chunk; a chunk holds either only rows that SQLite numbers
  // or only rows with their own key, so that the keys of the numbered rows are
  // the consecutive run ending at the last inserted rowid.
  auto insert_all = [&](Conn& c) -> base::StatusOr<std::vector<int64_t>> {
    std::vector<int64_t> keys(rows.size(), 0);
    size_t begin = 0;
    while (begin < rows.size()) {
      const bool numbered = numbered_by_sqlite(rows[begin]);
      size_t end = begin + 1;
      // A chunk ends at per_statement rows or where the numbering changes, so one statement never
      // mixes numbered rows with rows that carry their own key.
      while (end < rows.size() && end - begin < per_statement &&
             numbered_by_sqlite(rows[end]) == numbered) {
        ++end;
      }
      std::string sql = head;
      Args args;
      args.reserve((end - begin) * ncols);
      for (size_t r = begin; r < end; ++r) {
        if (r > begin) sql += ",";
        sql += tuple;
        args.insert(args.end(), rows[r].begin(), rows[r].end());
      }
      ASSIGN_OR_RETURN(Rows result, c.Run(sql, args, loc, /*want_row=*/false));
      for (size_t r = begin; r < end; ++r) {
        if (numbered) {
          // A last_insert_id of 50 for a chunk of three numbered rows gives them 48, 49 and 50,
          // with the row at end-1 getting the last id.
          keys[r] = result.last_insert_id - static_cast<int64_t>(end - 1 - r);
        } else if (pk >= 0) {
          // Rows with their own key report that key; with no key column, keys stay 0.
          ReadValue(rows[r][pk], &keys[r]);
        }
      }
      begin = end;
    }
    return keys;
  };

  // A single row is a single statement, so it runs without Atomically.
  if (rows.size() == 1) return insert_all(*this);
  std::vector<int64_t> keys;
  // Several rows, possibly across several statements, run inside one Atomically call, and the keys
  // are copied out of the callback.
  RETURN_IF_ERROR(Atomically(
      [&](Conn& c) -> base::Status {
        ASSIGN_OR_RETURN(keys, insert_all(c));
        return base::Status::Ok();
      },
      loc));
  return keys;
}

std::string Conn::SelectSQL(const TableSchema& schema, std::string_view where,
                            std::string_view order, bool first) {
  std::string sql = "SELECT * FROM " + QuoteIdent(schema.table);
  // where and order go into the SQL as given; their values arrive only as bound args.
  if (!where.empty()) sql += " WHERE " + std::string(where);
  if (!order.empty()) {
    sql += " ORDER BY " + std::string(order);
  } else if (first && schema.primary_key >= 0) {
    sql += " ORDER BY " + QuoteIdent(schema.table) + "." +
           QuoteIdent(schema.columns[schema.primary_key].column);
  }
  if (first) sql += " LIMIT 1";
  return sql;
}

base::StatusOr<Rows> Conn::Select(const TableSchema& schema, std::string_view where,
                                  const Args& args, std::string_view order, bool first, Loc loc) {
  // first also sets want_row, so an empty match is NotFound.
  return Run(SelectSQL(schema, where, order, first), args, loc, /*want_row=*/first);
}

base::StatusOr<int64_t> Conn::UpdateRows(const TableSchema& schema, std::string_view where,
                                         const Args& args, const Assignments& sets, Loc loc) {
  // Both checks refuse before any SQL runs; an empty where would touch every row.
  if (where.empty()) return base::InvalidError("update without where clause");
  if (sets.empty()) return base::InvalidError("update without columns");
  std::string sql = "UPDATE " + QuoteIdent(schema.table) + " SET ";
  Args bound;
  bool names_updated_at = false;
  for (const auto& [column, value] : sets) {
    const int index = schema.IndexOf(column);
    // An unknown column name fails the whole update before it is sent.
    if (index < 0) return base::InvalidError("unknown column " + column);
    if (index == schema.updated_at) names_updated_at = true;
    if (!bound.empty()) sql += ",";
    sql += QuoteIdent(column) + "=?";
    bound.push_back(value);
  }
  // The updated_at column is stamped with the current time unless the caller sets it.
  if (schema.updated_at >= 0 && !names_updated_at) {
    sql += "," + QuoteIdent(schema.columns[schema.updated_at].column) + "=?";
    bound.push_back(ToValue(base::Time::Now()));
  }
  sql += " WHERE " + std::string(where);
  // The SET values are bound first because their placeholders come before those of the where
  // clause.
  bound.insert(bound.end(), args.begin(), args.end());
  return Exec(sql, bound, loc);
}

base::StatusOr<int64_t> Conn::UpdateWholeRow(const TableSchema& schema,
                                             const std::vector<Value>& values, Loc loc) {
  std::string sql = "UPDATE " + QuoteIdent(schema.table) + " SET ";
  Args bound;
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    // The key column is not rewritten. values follows schema column order, and the key value is
    // bound last for KeyWhere's placeholder.
    if (static_cast<int>(i) == schema.primary_key) continue;
    if (!bound.empty()) sql += ",";
    sql += QuoteIdent(schema.columns[i].column) + "=?";
    bound.push_back(values[i]);
  }
  sql += " WHERE " + KeyWhere(schema);
  bound.push_back(values[std::max(schema.primary_key, 0)]);
  return Exec(sql, bound, loc);
}

base::StatusOr<int64_t> Conn::DeleteRows(const TableSchema& schema, std::string_view where,
                                         const Args& args, Loc loc) {
  // As with UpdateRows, an empty where is refused instead of deleting every row.
  if (where.empty()) return base::InvalidError("delete without where clause");
  return Exec("DELETE FROM " + QuoteIdent(schema.table) + " WHERE " + std::string(where), args,
              loc);
}

}  // namespace orm
