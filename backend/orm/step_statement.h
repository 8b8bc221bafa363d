// Running one query row by row: each result row is handed to a callback as
// it is stepped, so that a long result never sits in memory whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/status.h"
#include "orm/row_view.h"
#include "orm/value.h"

struct sqlite3;

namespace orm {

// Called with each result row; an error stops the statement.
using RowFn = std::function<base::Status(const RowView&)>;

struct StepOutcome {
  base::Status status;         // the first failure, of SQLite or of the callback
  bool stopped_by_fn = false;  // the failure is the callback's, returned as it gave it
  int64_t rows = 0;            // rows handed to the callback
};

// Prepares one statement on `handle`, binds `args` to its "?" placeholders in
// order (as RunStatement does: booleans 0/1, times as database text) and steps
// it to the end, calling `fn` with each row. kDatabase with SQLite's message
// on failure; kInvalid for an empty text, more than one statement, or a
// number of args that differs from the placeholders.
StepOutcome StepStatement(sqlite3* handle, std::string_view sql, const Args& args, const RowFn& fn);

}  // namespace orm
