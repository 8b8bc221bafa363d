// Conn: the statements of the mapper, shared by a database handle (orm::DB,
// each call on a pooled connection of its own) and a transaction (orm::Tx, all
// calls on the transaction's connection).
//
// Records are types described by base/record.h. Where-clauses and orders are
// fixed SQL written by our own code with "?" placeholders; every value is
// bound, never put into the SQL text. A lookup that finds nothing gives
// kNotFound "record not found"; other SQLite failures give kDatabase with
// SQLite's message. Every failed statement, and every one slower than 200 ms,
// is written to the statement log (orm/statement_log.h) with the caller's
// file and line.
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "orm/record_codec.h"
#include "orm/row_view.h"
#include "orm/schema.h"
#include "orm/step_statement.h"
#include "orm/value.h"

struct sqlite3;

namespace orm {

class Conn {
 public:
  using Loc = std::source_location;

  virtual ~Conn() = default;

  // Creates the table when missing (columns in field order), adds missing
  // columns (existing rows take the declared default) and missing indexes.
  // Never drops or alters anything. Runs atomically.
  template <typename R>
  base::Status AutoMigrate(Loc loc = Loc::current());

  // Inserts one row. Before writing, a field with a declared default holding
  // its zero value takes the default, and a zero CreatedAt/UpdatedAt takes the
  // current local time; the record keeps these values. A zero primary key is
  // numbered by SQLite and the new key written back; a non-zero key is kept.
  template <typename R>
  base::Status Insert(R& record, Loc loc = Loc::current());

  // Inserts all records as Insert does, atomically, with multi-row INSERTs
  // that each stay under SQLite's bound-variable limit; keys written back.
  template <typename R>
  base::Status InsertBatch(std::vector<R>& records, Loc loc = Loc::current());

  // The row whose primary key is `key`; kNotFound "record not found" when none.
  template <typename R>
  base::StatusOr<R> FindByKey(uint64_t key, Loc loc = Loc::current());

  // The first row matching `where` ("" matches all) in `order` (SQL after
  // ORDER BY; "" means by primary key); kNotFound "record not found" when none.
  template <typename R>
  base::StatusOr<R> First(std::string_view where, const Args& args = {},
                          std::string_view order = "", Loc loc = Loc::current());

  // All rows matching `where` ("" matches all), in `order` ("" leaves SQLite's
  // order; a fixed " LIMIT n" may follow the order). No match is an empty list.
  template <typename R>
  base::StatusOr<std::vector<R>> Find(std::string_view where = "", const Args& args = {},
                                      std::string_view order = "", Loc loc = Loc::current());

  // As Find, without building the list: each matching row is read into a
  // record and `fn` (callable as base::Status(const R&)) is called with it as
  // the statement steps. The record passed is reused for the next row: copy
  // what must outlive the call. An error from `fn` stops the read and is
  // returned as it is. The statement holds its connection and SQLite's read
  // lock until it ends, so `fn` should be quick and must not write through
  // the same DB (the write would wait on this read).
  template <typename R, typename Fn>
  base::Status ForEach(std::string_view where, const Args& args, std::string_view order, Fn&& fn,
                       Loc loc = Loc::current());

  // The number of rows matching `where` ("" counts all).
  template <typename R>
  base::StatusOr<int64_t> Count(std::string_view where = "", const Args& args = {},
                                Loc loc = Loc::current());

  // Writes every column of the record by its primary key and sets UpdatedAt
  // (record and row) to now. A record with a zero key, or whose key has no
  // row, is inserted instead (as Insert, keeping a non-zero key).
  template <typename R>
  base::Status Save(R& record, Loc loc = Loc::current());

  // Sets the given columns of the row with primary key `key`, plus
  // "updated_at" = now when the table has it and `sets` does not name it.
  // Returns the rows affected (0 when no such row). Column names must be
  // columns of R (kInvalid otherwise).
  template <typename R>
  base::StatusOr<int64_t> Update(uint64_t key, const Assignments& sets, Loc loc = Loc::current());

  // As Update, for every row matching `where` (which must not be empty).
  template <typename R>
  base::StatusOr<int64_t> UpdateWhere(std::string_view where, const Args& args,
                                      const Assignments& sets, Loc loc = Loc::current());

  // Deletes the rows matching `where` (must not be empty: kInvalid); returns
  // the rows affected.
  template <typename R>
  base::StatusOr<int64_t> Delete(std::string_view where, const Args& args,
                                 Loc loc = Loc::current());

  // Deletes the row with primary key `key`; returns the rows affected.
  template <typename R>
  base::StatusOr<int64_t> DeleteByKey(uint64_t key, Loc loc = Loc::current());

  // One statement of any kind; returns the rows affected (0 for queries).
  base::StatusOr<int64_t> Exec(std::string_view sql, const Args& args = {},
                               Loc loc = Loc::current());
  // One statement with its result rows.
  base::StatusOr<Rows> Query(std::string_view sql, const Args& args = {}, Loc loc = Loc::current());
  // One query, its rows handed to `fn` one at a time as the statement steps
  // (see orm/row_view.h; a view lasts for its call only). An error from `fn`
  // stops the statement and is returned as it is. Same locking note as
  // ForEach.
  base::Status ForEachRow(std::string_view sql, const Args& args, const RowFn& fn,
                          Loc loc = Loc::current());
  // The first column of the first row (NULL reads as 0 / ""); kNotFound
  // "record not found" when there is no row.
  base::StatusOr<int64_t> QueryInt64(std::string_view sql, const Args& args = {},
                                     Loc loc = Loc::current());
  base::StatusOr<std::string> QueryText(std::string_view sql, const Args& args = {},
                                        Loc loc = Loc::current());

 protected:
  // Runs `fn` with a connection that no other thread uses during the call.
  virtual base::Status WithHandle(const std::function<base::Status(sqlite3*)>& fn) = 0;
  // Runs `fn` all-or-nothing: DB in a transaction of its own, Tx under a
  // savepoint of its transaction.
  virtual base::Status Atomically(const std::function<base::Status(Conn&)>& fn, Loc loc) = 0;

  // One statement, timed and logged. With `want_row`, no result row is
  // kNotFound "record not found".
  base::StatusOr<Rows> Run(std::string_view sql, const Args& args, Loc loc, bool want_row);

 private:
  base::Status MigrateTable(const TableSchema& schema, Loc loc);
  // The DDL statements that would bring the table up to the schema.
  base::StatusOr<std::vector<std::string>> PlanMigration(const TableSchema& schema, Loc loc);
  // Inserts rows of values (column order); returns the key of each row.
  base::StatusOr<std::vector<int64_t>> InsertRows(const TableSchema& schema,
                                                  const std::vector<std::vector<Value>>& rows,
                                                  Loc loc);
  base::StatusOr<Rows> Select(const TableSchema& schema, std::string_view where, const Args& args,
                              std::string_view order, bool first, Loc loc);
  static std::string SelectSQL(const TableSchema& schema, std::string_view where,
                               std::string_view order, bool first);
  base::StatusOr<int64_t> UpdateRows(const TableSchema& schema, std::string_view where,
                                     const Args& args, const Assignments& sets, Loc loc);
  base::StatusOr<int64_t> UpdateWholeRow(const TableSchema& schema,
                                         const std::vector<Value>& values, Loc loc);
  base::StatusOr<int64_t> DeleteRows(const TableSchema& schema, std::string_view where,
                                     const Args& args, Loc loc);
  std::string KeyWhere(const TableSchema& schema) const;
};

// ---- template definitions ----

template <typename R>
base::Status Conn::AutoMigrate(Loc loc) {
  return MigrateTable(SchemaOf<R>(), loc);
}

template <typename R>
base::Status Conn::Insert(R& record, Loc loc) {
  ApplyInsertDefaults(record, base::Time::Now());
  ASSIGN_OR_RETURN(std::vector<int64_t> keys,
                   InsertRows(SchemaOf<R>(), {RecordValues(record)}, loc));
  if (PrimaryKeyOf(record) == 0) SetPrimaryKey(record, keys[0]);
  return base::Status::Ok();
}

template <typename R>
base::Status Conn::InsertBatch(std::vector<R>& records, Loc loc) {
  if (records.empty()) return base::Status::Ok();
  const base::Time now = base::Time::Now();
  std::vector<std::vector<Value>> rows;
  rows.reserve(records.size());
  for (R& r : records) {
    ApplyInsertDefaults(r, now);
    rows.push_back(RecordValues(r));
  }
  ASSIGN_OR_RETURN(std::vector<int64_t> keys, InsertRows(SchemaOf<R>(), rows, loc));
  for (size_t i = 0; i < records.size(); ++i) {
    if (PrimaryKeyOf(records[i]) == 0) SetPrimaryKey(records[i], keys[i]);
  }
  return base::Status::Ok();
}

template <typename R>
base::StatusOr<R> Conn::FindByKey(uint64_t key, Loc loc) {
  const TableSchema& schema = SchemaOf<R>();
  return First<R>(KeyWhere(schema), {ToValue(key)}, "", loc);
}

template <typename R>
base::StatusOr<R> Conn::First(std::string_view where, const Args& args, std::string_view order,
                              Loc loc) {
  ASSIGN_OR_RETURN(Rows rows, Select(SchemaOf<R>(), where, args, order, /*first=*/true, loc));
  return RecordFromRow<R>(MapColumns<R>(rows.columns), rows.rows.front());
}

template <typename R>
base::StatusOr<std::vector<R>> Conn::Find(std::string_view where, const Args& args,
                                          std::string_view order, Loc loc) {
  ASSIGN_OR_RETURN(Rows rows, Select(SchemaOf<R>(), where, args, order, /*first=*/false, loc));
  const std::vector<int> map = MapColumns<R>(rows.columns);
  std::vector<R> out;
  out.reserve(rows.rows.size());
  for (const std::vector<Value>& row : rows.rows) out.push_back(RecordFromRow<R>(map, row));
  return out;
}

template <typename R, typename Fn>
base::Status Conn::ForEach(std::string_view where, const Args& args, std::string_view order,
                           Fn&& fn, Loc loc) {
  const std::string sql = SelectSQL(SchemaOf<R>(), where, order, /*first=*/false);
  std::vector<int> map;
  R record{};
  return ForEachRow(
      sql, args,
      [&](const RowView& row) -> base::Status {
        if (map.empty()) map = MapColumns<R>(ColumnNames(row));
        // Fields without a column are never written: they keep the value of
        // a fresh record for every row, as Find leaves them.
        for (size_t i = 0; i < R::Fields().size(); ++i) {
          if (map[i] < 0) continue;
          std::visit([&](auto member) { ReadColumn(row, map[i], &(record.*member)); },
                     R::Fields()[i].member);
        }
        return fn(static_cast<const R&>(record));
      },
      loc);
}

template <typename R>
base::StatusOr<int64_t> Conn::Count(std::string_view where, const Args& args, Loc loc) {
  std::string sql = "SELECT count(*) FROM " + QuoteIdent(SchemaOf<R>().table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return QueryInt64(sql, args, loc);
}

template <typename R>
base::Status Conn::Save(R& record, Loc loc) {
  if (PrimaryKeyOf(record) == 0) return Insert(record, loc);
  SetUpdatedAt(record, base::Time::Now());
  ASSIGN_OR_RETURN(int64_t affected, UpdateWholeRow(SchemaOf<R>(), RecordValues(record), loc));
  if (affected == 0) return Insert(record, loc);
  return base::Status::Ok();
}

template <typename R>
base::StatusOr<int64_t> Conn::Update(uint64_t key, const Assignments& sets, Loc loc) {
  const TableSchema& schema = SchemaOf<R>();
  return UpdateRows(schema, KeyWhere(schema), {ToValue(key)}, sets, loc);
}

template <typename R>
base::StatusOr<int64_t> Conn::UpdateWhere(std::string_view where, const Args& args,
                                          const Assignments& sets, Loc loc) {
  return UpdateRows(SchemaOf<R>(), where, args, sets, loc);
}

template <typename R>
base::StatusOr<int64_t> Conn::Delete(std::string_view where, const Args& args, Loc loc) {
  return DeleteRows(SchemaOf<R>(), where, args, loc);
}

template <typename R>
base::StatusOr<int64_t> Conn::DeleteByKey(uint64_t key, Loc loc) {
  const TableSchema& schema = SchemaOf<R>();
  return DeleteRows(schema, KeyWhere(schema), {ToValue(key)}, loc);
}

}  // namespace orm
