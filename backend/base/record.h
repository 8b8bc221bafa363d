// Field descriptors of a stored record: what the SQLite mapper and the JSON
// reply writer need to know about a record type, written once per record.
//
// A record type R provides
//   static const char* TableName();
//   static const std::vector<base::FieldDesc<R>>& Fields();  // declaration order
// The order of Fields() is the column order of the table and the key order of
// the record's JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.h"

namespace base {

// How a column is declared; the mapper turns this into DDL and uses
// default_sql for "defaults on insert" (a zero value is replaced by it).
struct ColumnDef {
  bool primary_key = false;
  bool auto_increment = false;  // with primary_key: "integer PRIMARY KEY AUTOINCREMENT"
  bool index = false;           // plain index "idx_<table>_<column>"
  bool unique_index = false;    // unique index "idx_<table>_<column>"
  bool not_null = false;
  const char* default_sql =
      nullptr;  // SQL literal of the declared default, e.g. "-1", "false", "'{}'"
};

template <typename R>
struct FieldDesc {
  using Member = std::variant<uint64_t R::*, int64_t R::*, bool R::*, std::optional<bool> R::*,
                              std::string R::*, Time R::*>;
  const char* name;      // field name as the system names it, e.g. "RepoUUID"
  const char* column;    // database column, e.g. "repo_uuid"
  const char* json_key;  // key in JSON replies, e.g. "repo_uuid"
  Member member;
  ColumnDef def;
};

}  // namespace base
