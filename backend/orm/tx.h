// Tx: a transaction (a write transaction, "BEGIN IMMEDIATE", unless begun
// deferred: DB::DeferredTransaction) on a connection that it owns
// exclusively until Commit() or Rollback(); no statement of another caller
// can slip into it. Destroying an unfinished Tx rolls it back. The full Conn
// API runs inside the transaction. A Tx may be moved, not copied; calls from
// several threads on one Tx are serialised.
#pragma once

#include <memory>
#include <mutex>

#include "orm/conn.h"

namespace orm {

class DB;

class Tx : public Conn {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() override;

  // Commits; on failure the transaction is rolled back and the error returned.
  // Either way the Tx is finished afterwards.
  base::Status Commit(Loc loc = Loc::current());
  // Rolls back; a finished Tx gives ok.
  base::Status Rollback(Loc loc = Loc::current());
  // True until Commit() or Rollback().
  bool active() const { return handle_ != nullptr; }

 protected:
  base::Status WithHandle(const std::function<base::Status(sqlite3*)>& fn) override;
  base::Status Atomically(const std::function<base::Status(Conn&)>& fn, Loc loc) override;

 private:
  friend class DB;
  Tx(std::shared_ptr<DB> db, sqlite3* handle);
  // Ends the transaction with `sql` ("COMMIT" or "ROLLBACK") and hands the
  // connection back to the pool.
  base::Status Finish(const char* sql, Loc loc);

  std::shared_ptr<DB> db_;
  sqlite3* handle_ = nullptr;
  // Recursive, so unannotated: Atomically and Finish hold it while the
  // statements they run take it again in WithHandle on the same thread.
  std::unique_ptr<std::recursive_mutex> mu_;
  int savepoint_depth_ = 0;
};

}  // namespace orm
