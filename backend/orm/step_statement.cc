/*
 * Runs one statement through BoundStatement and hands each stepped row to the caller's function
 * through a single RowView over the statement. StepOutcome records how many rows were handed over
 * and whose failure ended the run.
 */
#include "orm/step_statement.h"

#include <sqlite3.h>

#include <string>

#include "base/format.h"
#include "base/log.h"
#include "orm/sqlite_conn.h"

namespace orm {
namespace {

base::Status ErrorOf(sqlite3* handle) { return base::DatabaseError(sqlite3_errmsg(handle)); }

base::Status Step(sqlite3* handle, std::string_view sql, const Args& args, const RowFn& fn,
                  StepOutcome* outcome) {
  BoundStatement bound;
  RETURN_IF_ERROR(bound.Prepare(handle, sql, args));
  sqlite3_stmt* stmt = bound.get();
  // One view serves every row; it reads the statement's current row in place, so no row is copied
  // out.
  const RowView row(stmt);
  while (true) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return base::Status::Ok();
    if (rc != SQLITE_ROW) return ErrorOf(handle);
    // Counted before the callback runs, so a row whose callback fails is still included in rows.
    ++outcome->rows;
    if (base::Status st = fn(row); !st.ok()) {
      outcome->stopped_by_fn = true;
      return st;
    }
  }
}

}  // namespace

StepOutcome StepStatement(sqlite3* handle, std::string_view sql, const Args& args,
                          const RowFn& fn) {
  StepOutcome outcome;
  outcome.status = Step(handle, sql, args, fn, &outcome);
  return outcome;
}

}  // namespace orm
