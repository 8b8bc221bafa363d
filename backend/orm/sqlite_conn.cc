#include "orm/sqlite_conn.h"

#include <sqlite3.h>

#include <mutex>

#include "base/format.h"
#include "base/log.h"

namespace orm {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kLockingMode = "NORMAL";
constexpr const char* kSynchronous = "NORMAL";

base::Status ErrorOf(sqlite3* handle) { return base::DatabaseError(sqlite3_errmsg(handle)); }

int BindValue(sqlite3_stmt* stmt, int index, const Value& v) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(Null) const { return sqlite3_bind_null(stmt, index); }
    int operator()(int64_t i) const { return sqlite3_bind_int64(stmt, index, i); }
    int operator()(uint64_t u) const {
      return sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(u));
    }
    int operator()(double d) const { return sqlite3_bind_double(stmt, index, d); }
    int operator()(bool b) const { return sqlite3_bind_int(stmt, index, b ? 1 : 0); }
    int operator()(const std::string& s) const {
      return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const base::Time& t) const {
      std::string text = base::FormatDBTime(t);
      return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
  };
  return std::visit(Binder{stmt, index}, v);
}

Value ColumnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value(std::in_place_type<int64_t>, sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return Value(std::in_place_type<double>, sqlite3_column_double(stmt, i));
    case SQLITE_NULL:
      return Value(Null{});
    default: {  // text and blob
      const void* data = sqlite3_column_blob(stmt, i);
      int size = sqlite3_column_bytes(stmt, i);
      return Value(std::in_place_type<std::string>,
                   data ? std::string(static_cast<const char*>(data), size) : std::string());
    }
  }
}

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

// Process-wide library settings, applied before the library's first use.
// Memory statistics off: with them on, every allocation of every connection
// takes one global mutex, and concurrent requests queue on it.
void ConfigureLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

base::StatusOr<sqlite3*> OpenConnection(const std::string& path) {
  ConfigureLibraryOnce();
  sqlite3* handle = nullptr;
  // No per-connection mutex: a connection is only ever used by the one
  // thread that holds it (the pool hands it out whole; a transaction
  // serialises its users), and the mutex would be taken for every column
  // read of every row.
  int rc =
      sqlite3_open_v2(path.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Status st = handle ? ErrorOf(handle) : base::DatabaseError(sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return st;
  }
  const std::string pragmas[] = {
      base::StrFormat("PRAGMA busy_timeout = %d;", kBusyTimeoutMs),
      base::StrFormat("PRAGMA locking_mode = %s;", kLockingMode),
      base::StrFormat("PRAGMA synchronous = %s;", kSynchronous),
  };
  for (const std::string& pragma : pragmas) {
    if (sqlite3_exec(handle, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      base::Status st = ErrorOf(handle);
      sqlite3_close_v2(handle);
      return st;
    }
  }
  return handle;
}

void CloseConnection(sqlite3* handle) {
  // Kept statements go first: a connection closes only once all of its
  // statements are finalized.
  while (sqlite3_stmt* stmt = sqlite3_next_stmt(handle, nullptr)) sqlite3_finalize(stmt);
  sqlite3_close_v2(handle);
}

namespace {

// Statements stay prepared on their connection after use, so that the same
// text run again (most of the service's queries are a handful of texts)
// skips the parser. Long texts, such as batch inserts whose placeholder
// count varies, are not kept; beyond the bound the oldest idle one goes.
constexpr int kMaxKeptStatements = 48;
constexpr size_t kMaxKeptSQLBytes = 2048;

// An idle prepared statement of `handle` with the text `sql`, or nullptr.
// Evicts the oldest idle statement when the connection keeps too many.
sqlite3_stmt* TakeKeptStatement(sqlite3* handle, std::string_view sql) {
  int kept = 0;
  sqlite3_stmt* oldest_idle = nullptr;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle, nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(handle, stmt)) {
    ++kept;
    if (sqlite3_stmt_busy(stmt)) continue;
    const char* text = sqlite3_sql(stmt);
    if (text != nullptr && sql == text) return stmt;
    oldest_idle = stmt;  // newest statements come first
  }
  if (kept >= kMaxKeptStatements && oldest_idle != nullptr) sqlite3_finalize(oldest_idle);
  return nullptr;
}

}  // namespace

BoundStatement::~BoundStatement() {
  if (stmt_ == nullptr) return;
  if (keep_) {
    // Reset for the next run, releasing any read lock it holds.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

base::Status BoundStatement::Prepare(sqlite3* handle, std::string_view sql, const Args& args) {
  const bool keepable = sql.size() <= kMaxKeptSQLBytes;
  sqlite3_stmt* stmt = keepable ? TakeKeptStatement(handle, sql) : nullptr;
  const char* tail = nullptr;
  if (stmt == nullptr &&
      sqlite3_prepare_v3(handle, sql.data(), static_cast<int>(sql.size()),
                         keepable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail) != SQLITE_OK) {
    return ErrorOf(handle);
  }
  // Kept only when prepared from the whole text, so that a later lookup by
  // text finds exactly this statement (a found one was, by its text).
  stmt_ = stmt;
  keep_ = keepable && (tail == nullptr || tail == sql.data() + sql.size());
  if (stmt == nullptr) return base::InvalidError("empty statement");
  if (tail != nullptr && !IsBlank(std::string_view(tail, sql.data() + sql.size() - tail))) {
    return base::InvalidError("multiple statements in one call");
  }
  if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(args.size())) {
    return base::InvalidError(base::StrFormat("statement expects %d arguments, got %d",
                                              sqlite3_bind_parameter_count(stmt),
                                              static_cast<int>(args.size())));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (BindValue(stmt, static_cast<int>(i) + 1, args[i]) != SQLITE_OK) return ErrorOf(handle);
  }
  return base::Status::Ok();
}

base::Status RunStatement(sqlite3* handle, std::string_view sql, const Args& args, Rows* out) {
  BoundStatement bound;
  RETURN_IF_ERROR(bound.Prepare(handle, sql, args));
  sqlite3_stmt* stmt = bound.get();
  const int ncols = sqlite3_column_count(stmt);
  out->columns.clear();
  for (int i = 0; i < ncols; ++i) out->columns.emplace_back(sqlite3_column_name(stmt, i));
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return ErrorOf(handle);
    std::vector<Value> row;
    row.reserve(ncols);
    for (int i = 0; i < ncols; ++i) row.push_back(ColumnValue(stmt, i));
    out->rows.push_back(std::move(row));
  }
  if (!sqlite3_stmt_readonly(stmt)) {
    out->rows_affected = sqlite3_changes64(handle);
    out->last_insert_id = sqlite3_last_insert_rowid(handle);
  }
  return base::Status::Ok();
}

int VariableLimit(sqlite3* handle) {
  return sqlite3_limit(handle, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}

}  // namespace orm
