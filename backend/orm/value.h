// Values bound to and read from SQL statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.h"

namespace orm {

// SQL NULL.
using Null = std::monostate;

// A value bound to a "?" placeholder. Booleans bind as 0/1, times as their
// database text (base::FormatDBTime), uint64 as the same 64 bits signed.
// Values read from a row are only Null, int64_t, double or std::string.
using Value = std::variant<Null, int64_t, uint64_t, double, std::string, bool, base::Time>;

// The values of the placeholders of one statement, in order.
using Args = std::vector<Value>;

// Column assignments of an update, applied in order: {column, value}.
using Assignments = std::vector<std::pair<std::string, Value>>;

// The outcome of one statement.
struct Rows {
  std::vector<std::string> columns;      // result column names
  std::vector<std::vector<Value>> rows;  // result rows (SELECT, RETURNING, PRAGMA)
  int64_t rows_affected = 0;             // changed rows of INSERT/UPDATE/DELETE
  int64_t last_insert_id = 0;            // rowid of the last inserted row
};

// Conversions between stored values and record members. A NULL reads as the
// zero value (nullopt for optional<bool>); booleans accept 0/1 and the texts
// "true"/"false"; times are read from their database text.
void ReadValue(const Value& v, uint64_t* out);
void ReadValue(const Value& v, int64_t* out);
void ReadValue(const Value& v, bool* out);
void ReadValue(const Value& v, std::optional<bool>* out);
void ReadValue(const Value& v, std::string* out);
void ReadValue(const Value& v, base::Time* out);

Value ToValue(uint64_t v);
Value ToValue(int64_t v);
Value ToValue(bool v);
Value ToValue(const std::optional<bool>& v);
Value ToValue(const std::string& v);
Value ToValue(const base::Time& v);

// Whether a member holds its zero value (0, false, "", nullopt, zero time).
inline bool IsZeroValue(uint64_t v) { return v == 0; }
inline bool IsZeroValue(int64_t v) { return v == 0; }
inline bool IsZeroValue(bool v) { return !v; }
inline bool IsZeroValue(const std::optional<bool>& v) { return !v.has_value(); }
inline bool IsZeroValue(const std::string& v) { return v.empty(); }
inline bool IsZeroValue(const base::Time& v) { return v.IsZero(); }

// The value of a declared SQL default literal: "false"/"true" as bool, a
// decimal integer as int64, a single-quoted text as its text.
Value ParseDefaultLiteral(std::string_view sql);

// A value as the statement log shows it: NULL, 42, true, "text".
std::string FormatValueForLog(const Value& v);

}  // namespace orm
