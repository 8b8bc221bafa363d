/*
 * Reads the current row of a prepared SQLite statement held in stmt_. kind maps each column's
 * storage class to a ColumnKind, Get copies a column into an owned Value, and the ReadColumn
 * overloads fill one record field from one column. Integer columns that feed integer or bool
 * fields are read straight from the statement; other kinds go through Get and ReadValue. Text and
 * blob are both handled as raw bytes. ColumnNames gives the header that a caller matches against
 * fields.
 */
#include "orm/row_view.h"

#include <sqlite3.h>

namespace orm {

int RowView::size() const { return sqlite3_column_count(stmt_); }

std::string_view RowView::name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n != nullptr ? std::string_view(n) : std::string_view();
}

ColumnKind RowView::kind(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return ColumnKind::kInteger;
    case SQLITE_FLOAT:
      return ColumnKind::kFloat;
    case SQLITE_NULL:
      return ColumnKind::kNull;
    case SQLITE_BLOB:
      return ColumnKind::kBlob;
    // Text and any storage class not listed above land here, so Get and the string reader treat
    // them as raw bytes.
    default:
      return ColumnKind::kText;
  }
}

Value RowView::Get(int i) const {
  switch (kind(i)) {
    case ColumnKind::kInteger:
      return Value(std::in_place_type<int64_t>, Int64(i));
    case ColumnKind::kFloat:
      return Value(std::in_place_type<double>, sqlite3_column_double(stmt_, i));
    case ColumnKind::kNull:
      return Value(Null{});
    case ColumnKind::kText:
    case ColumnKind::kBlob:
      break;
  }
  // Copies the bytes, so the Value outlives the next step of the statement, unlike the view that
  // Bytes returns.
  return Value(std::in_place_type<std::string>, Bytes(i));
}

int64_t RowView::Int64(int i) const { return sqlite3_column_int64(stmt_, i); }

std::string_view RowView::Bytes(int i) const {
  // The blob accessor hands out the stored bytes of a text as they are
  // (no conversion), as the mapper's Rows read them.
  const void* data = sqlite3_column_blob(stmt_, i);
  // The size is taken after the blob pointer, so it measures those same bytes; a NULL or empty
  // column yields an empty view.
  const int size = sqlite3_column_bytes(stmt_, i);
  if (data == nullptr || size <= 0) return {};
  return std::string_view(static_cast<const char*>(data), static_cast<size_t>(size));
}

void ReadColumn(const RowView& row, int i, uint64_t* out) {
  if (row.kind(i) == ColumnKind::kInteger) {
    *out = static_cast<uint64_t>(row.Int64(i));
    return;
  }
  ReadValue(row.Get(i), out);
}

void ReadColumn(const RowView& row, int i, int64_t* out) {
  if (row.kind(i) == ColumnKind::kInteger) {
    *out = row.Int64(i);
    return;
  }
  ReadValue(row.Get(i), out);
}

void ReadColumn(const RowView& row, int i, bool* out) {
  if (row.kind(i) == ColumnKind::kInteger) {
    *out = row.Int64(i) != 0;
    return;
  }
  ReadValue(row.Get(i), out);
}

void ReadColumn(const RowView& row, int i, std::optional<bool>* out) { ReadValue(row.Get(i), out); }

void ReadColumn(const RowView& row, int i, std::string* out) {
  switch (row.kind(i)) {
    case ColumnKind::kText:
    case ColumnKind::kBlob: {
      const std::string_view bytes = row.Bytes(i);
      out->assign(bytes.data(), bytes.size());
      return;
    }
    case ColumnKind::kNull:
      // NULL reads as an empty string here, without going through ReadValue.
      out->clear();
      return;
    default:
      ReadValue(row.Get(i), out);
  }
}

void ReadColumn(const RowView& row, int i, base::Time* out) { ReadValue(row.Get(i), out); }

std::vector<std::string> ColumnNames(const RowView& row) {
  std::vector<std::string> names;
  const int n = row.size();
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) names.emplace_back(row.name(i));
  return names;
}

}  // namespace orm
