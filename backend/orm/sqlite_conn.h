// One SQLite connection: opening it with the service's connection settings
// and running a single statement on it with bound values.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "orm/value.h"

struct sqlite3;

namespace orm {

// Opens (creating when missing) the database file at `path` and runs
// "PRAGMA busy_timeout = 5000;", "PRAGMA locking_mode = NORMAL;" and
// "PRAGMA synchronous = NORMAL;". The parent directory must exist.
base::StatusOr<sqlite3*> OpenConnection(const std::string& path);
void CloseConnection(sqlite3* handle);

// Prepares one statement, binds `args` to its "?" placeholders in order,
// steps it to the end and fills `out`. kDatabase with SQLite's message on
// failure; kInvalid when the text holds more than one statement or the number
// of args differs from the placeholders.
base::Status RunStatement(sqlite3* handle, std::string_view sql, const Args& args, Rows* out);

// SQLite's limit on bound variables per statement for this connection.
int VariableLimit(sqlite3* handle);

}  // namespace orm
