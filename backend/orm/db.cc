/*
 * Keeps a pool of SQLite connections for one database file behind `mu_` and hands them out for a
 * single call or for a transaction. Acquire takes the most recently returned idle connection or
 * opens a new one outside the lock. Release puts a connection back unless the pool is closed or
 * already holds `max_idle_`, and otherwise closes it. WithHandle brackets one call with Acquire
 * and Release, while BeginWith runs a BEGIN on an acquired connection and passes that connection
 * to a Tx. Close and SetMaxIdle move handles out under the lock and close them only after the lock
 * is dropped.
 */
#include "orm/db.h"

#include <sqlite3.h>

#include <chrono>

#include "orm/sqlite_conn.h"
#include "orm/statement_log.h"

namespace orm {
namespace {

constexpr const char* kBeginImmediate = "BEGIN IMMEDIATE";
constexpr const char* kBeginDeferred = "BEGIN DEFERRED";

}  // namespace

base::StatusOr<std::shared_ptr<DB>> DB::Open(const std::string& path) {
  // The first connection proves the file can be opened (and creates it).
  ASSIGN_OR_RETURN(sqlite3 * first, OpenConnection(path));
  // The constructor needs PrivateTag, so a DB is only built here inside a shared_ptr, which
  // BeginWith's shared_from_this relies on.
  return std::make_shared<DB>(PrivateTag{}, path, first);
}

DB::DB(PrivateTag, std::string path, sqlite3* first) : path_(std::move(path)) {
  idle_.push_back(first);
}

DB::~DB() { Close(); }

// Only idle handles are closed here; handles in use are closed by Release, which sees `closed_`
// and does not pool them.
void DB::Close() {
  std::vector<sqlite3*> idle;
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (sqlite3* h : idle) CloseConnection(h);
}

bool DB::closed() {
  base::MutexLock lock(&mu_);
  return closed_;
}

void DB::SetMaxIdle(size_t connections) {
  std::vector<sqlite3*> surplus;
  {
    base::MutexLock lock(&mu_);
    max_idle_ = connections;
    // Trims from the back: with 5 idle and SetMaxIdle(2), the 3 most recently returned handles are
    // closed.
    while (idle_.size() > max_idle_) {
      surplus.push_back(idle_.back());
      idle_.pop_back();
    }
  }
  for (sqlite3* h : surplus) CloseConnection(h);
}

base::Status DB::ReadFileStart(void* buf, int size) {
  // Only a connection that is idle now is taken, and given back at once: a
  // reader that comes often (every listing, for every repository) never makes
  // the pool open a connection of its own, nor holds the pool's lock during
  // the read.
  sqlite3* handle = nullptr;
  {
    base::MutexLock lock(&mu_);
    if (closed_) return base::DatabaseError("database is closed");
    if (idle_.empty()) return base::DatabaseError("no idle connection");
    handle = idle_.back();
    idle_.pop_back();
  }
  // The destructor returns the handle on every path below, including the error returns.
  struct Releaser {
    DB* db;
    sqlite3* h;
    ~Releaser() { db->Release(h); }
  } releaser{this, handle};
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return base::DatabaseError("database file is not open");
  }
  // Reads at offset 0; a file shorter than `size` gives a non-OK code, so it becomes a kDatabase
  // error.
  const int rc = file->pMethods->xRead(file, buf, size, 0);
  if (rc != SQLITE_OK) return base::DatabaseError(sqlite3_errstr(rc));
  return base::Status::Ok();
}

base::StatusOr<sqlite3*> DB::Acquire() {
  {
    base::MutexLock lock(&mu_);
    if (closed_) return base::DatabaseError("database is closed");
    if (!idle_.empty()) {
      sqlite3* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  // Opened without the lock, so other threads are not held up while a connection opens; it joins
  // the pool only through Release.
  return OpenConnection(path_);
}

void DB::Release(sqlite3* handle) {
  {
    base::MutexLock lock(&mu_);
    if (!closed_ && idle_.size() < max_idle_) {
      idle_.push_back(handle);
      return;
    }
  }
  CloseConnection(handle);
}

base::Status DB::WithHandle(const std::function<base::Status(sqlite3*)>& fn) {
  ASSIGN_OR_RETURN(sqlite3 * h, Acquire());
  struct Releaser {
    DB* db;
    sqlite3* h;
    ~Releaser() { db->Release(h); }
  } releaser{this, h};
  return fn(h);
}

base::StatusOr<Tx> DB::BeginWith(const char* begin_sql, Loc loc) {
  ASSIGN_OR_RETURN(sqlite3 * h, Acquire());
  const auto start = std::chrono::steady_clock::now();
  Rows unused;
  // If BEGIN fails, the handle is handed back so it is not lost, and the failed statement is still
  // logged.
  base::Status st = RunStatement(h, begin_sql, {}, &unused);
  LogStatement(loc, st, std::chrono::steady_clock::now() - start, 0, begin_sql, {});
  if (!st.ok()) {
    Release(h);
    return st;
  }
  return Tx(shared_from_this(), h);
}

base::StatusOr<Tx> DB::Begin(Loc loc) { return BeginWith(kBeginImmediate, loc); }

base::Status DB::RunInTransaction(const char* begin_sql, const std::function<base::Status(Tx&)>& fn,
                                  Loc loc) {
  ASSIGN_OR_RETURN(Tx tx, BeginWith(begin_sql, loc));
  // Rollback's own status is dropped so the caller sees the error from `fn`.
  base::Status st = fn(tx);  // an exception leaves through ~Tx, which rolls back
  if (!st.ok()) {
    (void)tx.Rollback(loc);
    return st;
  }
  return tx.Commit(loc);
}

base::Status DB::Transaction(const std::function<base::Status(Tx&)>& fn, Loc loc) {
  return RunInTransaction(kBeginImmediate, fn, loc);
}

base::Status DB::DeferredTransaction(const std::function<base::Status(Tx&)>& fn, Loc loc) {
  return RunInTransaction(kBeginDeferred, fn, loc);
}

base::Status DB::Atomically(const std::function<base::Status(Conn&)>& fn, Loc loc) {
  return Transaction([&fn](Tx& tx) { return fn(tx); }, loc);
}

}  // namespace orm
