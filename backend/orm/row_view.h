// RowView: the current result row of a statement being stepped, read in
// place. Reading a long result row by row through a view keeps it from ever
// sitting in memory whole, and texts can be copied straight from SQLite's
// buffer into reused storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "orm/value.h"

struct sqlite3_stmt;

namespace orm {

// How a column of the current row is stored.
enum class ColumnKind { kNull, kInteger, kFloat, kText, kBlob };

// A view valid only during the callback that receives it: the next step of
// the statement replaces what it shows. Column indexes run from 0 to size()-1.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int size() const;
  // The result column's name.
  std::string_view name(int i) const;
  ColumnKind kind(int i) const;
  // The column as the mapper's Rows hold it (Null, int64_t, double or
  // std::string), exactly what Conn::Query gives for the same row.
  Value Get(int i) const;
  // The integer of an integer column (see kind()).
  int64_t Int64(int i) const;
  // The bytes of a text or blob column; points into SQLite's buffer.
  std::string_view Bytes(int i) const;

 private:
  sqlite3_stmt* stmt_;
};

// A record member read from column i, with the conversions of ReadValue
// (orm/value.h) applied to Get(i); a text lands in *out reusing its storage.
void ReadColumn(const RowView& row, int i, uint64_t* out);
void ReadColumn(const RowView& row, int i, int64_t* out);
void ReadColumn(const RowView& row, int i, bool* out);
void ReadColumn(const RowView& row, int i, std::optional<bool>* out);
void ReadColumn(const RowView& row, int i, std::string* out);
void ReadColumn(const RowView& row, int i, base::Time* out);

// The names of the row's columns, in order.
std::vector<std::string> ColumnNames(const RowView& row);

}  // namespace orm
