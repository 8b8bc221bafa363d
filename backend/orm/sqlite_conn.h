// One SQLite connection: opening it with the service's connection settings
// and running a single statement on it with bound values.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "orm/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orm {

// Opens (creating when missing) the database file at `path` and runs
// "PRAGMA busy_timeout = 5000;", "PRAGMA locking_mode = NORMAL;" and
// "PRAGMA synchronous = NORMAL;". The parent directory must exist.
base::StatusOr<sqlite3*> OpenConnection(const std::string& path);
void CloseConnection(sqlite3* handle);

// One statement of a connection, prepared and bound, for one run. Texts run
// before stay prepared on their connection (up to a bound), so Prepare
// usually finds the statement instead of parsing it; it is reset and kept,
// or finalized, when the BoundStatement goes. Use it on the thread that
// holds the connection, and let it go before the connection is handed back.
class BoundStatement {
 public:
  BoundStatement() = default;
  BoundStatement(const BoundStatement&) = delete;
  BoundStatement& operator=(const BoundStatement&) = delete;
  ~BoundStatement();

  // Prepares `sql` (one statement) on `handle` and binds `args` to its "?"
  // placeholders in order (booleans 0/1, times as database text). kDatabase
  // with SQLite's message on failure; kInvalid for an empty text, more than
  // one statement, or a number of args that differs from the placeholders.
  base::Status Prepare(sqlite3* handle, std::string_view sql, const Args& args);

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool keep_ = false;
};

// Prepares one statement, binds `args` to its "?" placeholders in order,
// steps it to the end and fills `out`. kDatabase with SQLite's message on
// failure; kInvalid when the text holds more than one statement or the number
// of args differs from the placeholders.
base::Status RunStatement(sqlite3* handle, std::string_view sql, const Args& args, Rows* out);

// SQLite's limit on bound variables per statement for this connection.
int VariableLimit(sqlite3* handle);

}  // namespace orm
