// Moving values between a record and a table row, through the record's
// Fields() descriptors.
#pragma once

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/record.h"
#include "base/time.h"
#include "orm/schema.h"
#include "orm/value.h"

namespace orm {

// The record's values in column order. A zero primary key binds NULL, so that
// SQLite numbers the row.
template <typename R>
std::vector<Value> RecordValues(const R& record) {
  std::vector<Value> values;
  values.reserve(R::Fields().size());
  for (const base::FieldDesc<R>& f : R::Fields()) {
    std::visit(
        [&](auto member) {
          const auto& v = record.*member;
          if (f.def.primary_key && IsZeroValue(v)) {
            values.emplace_back(Null{});
          } else {
            values.push_back(ToValue(v));
          }
        },
        f.member);
  }
  return values;
}

// Prepares a record for insert: a field with a declared default that holds its
// zero value takes the default; a zero CreatedAt/UpdatedAt takes `now`.
template <typename R>
void ApplyInsertDefaults(R& record, const base::Time& now) {
  const TableSchema& schema = SchemaOf<R>();
  for (size_t i = 0; i < R::Fields().size(); ++i) {
    const base::FieldDesc<R>& f = R::Fields()[i];
    const bool is_timestamp =
        static_cast<int>(i) == schema.created_at || static_cast<int>(i) == schema.updated_at;
    std::visit(
        [&](auto member) {
          auto& v = record.*member;
          if (!IsZeroValue(v)) return;
          if (f.def.default_sql != nullptr) ReadValue(ParseDefaultLiteral(f.def.default_sql), &v);
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, base::Time>) {
            if (is_timestamp) v = now;
          }
        },
        f.member);
  }
}

// For each field, the index of its column among `columns`, -1 when absent.
template <typename R>
std::vector<int> MapColumns(const std::vector<std::string>& columns) {
  std::vector<int> map;
  for (const base::FieldDesc<R>& f : R::Fields()) {
    int found = -1;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == f.column) {
        found = static_cast<int>(i);
        break;
      }
    }
    map.push_back(found);
  }
  return map;
}

// A record read from a row; fields without a column keep their zero value.
template <typename R>
R RecordFromRow(const std::vector<int>& column_map, const std::vector<Value>& row) {
  R record{};
  for (size_t i = 0; i < R::Fields().size(); ++i) {
    if (column_map[i] < 0) continue;
    std::visit([&](auto member) { ReadValue(row[column_map[i]], &(record.*member)); },
               R::Fields()[i].member);
  }
  return record;
}

// The primary key of the record as a number (0 when it has none).
template <typename R>
uint64_t PrimaryKeyOf(const R& record) {
  const TableSchema& schema = SchemaOf<R>();
  if (schema.primary_key < 0) return 0;
  uint64_t key = 0;
  std::visit(
      [&](auto member) {
        using T = std::remove_cvref_t<decltype(record.*member)>;
        if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
          key = static_cast<uint64_t>(record.*member);
        }
      },
      R::Fields()[schema.primary_key].member);
  return key;
}

template <typename R>
void SetPrimaryKey(R& record, int64_t key) {
  const TableSchema& schema = SchemaOf<R>();
  if (schema.primary_key < 0) return;
  std::visit([&](auto member) { ReadValue(ToValue(key), &(record.*member)); },
             R::Fields()[schema.primary_key].member);
}

template <typename R>
void SetUpdatedAt(R& record, const base::Time& now) {
  const TableSchema& schema = SchemaOf<R>();
  if (schema.updated_at < 0) return;
  std::visit(
      [&](auto member) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(record.*member)>, base::Time>) {
          record.*member = now;
        }
      },
      R::Fields()[schema.updated_at].member);
}

}  // namespace orm
