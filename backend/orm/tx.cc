/*
 * Implements Tx on one pooled connection. WithHandle gives Conn's statements the handle under the
 * transaction's recursive lock, Atomically nests savepoints, and Finish ends the transaction and
 * returns the connection to the DB. After Finish handle_ is null, so later statements fail with
 * "transaction already finished". A moved-from Tx also has a null mu_, which the !mu_ checks
 * cover.
 */
#include "orm/tx.h"

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "orm/db.h"

namespace orm {

Tx::Tx(std::shared_ptr<DB> db, sqlite3* handle)
    : db_(std::move(db)), handle_(handle), mu_(std::make_unique<std::recursive_mutex>()) {}

Tx::Tx(Tx&& other) noexcept
    : db_(std::move(other.db_)),
      handle_(std::exchange(other.handle_, nullptr)),
      mu_(std::move(other.mu_)),
      savepoint_depth_(std::exchange(other.savepoint_depth_, 0)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  // Any transaction this Tx still holds is rolled back before it takes over the other's, so its
  // connection goes back to the pool.
  if (this != &other) {
    (void)Rollback();
    db_ = std::move(other.db_);
    handle_ = std::exchange(other.handle_, nullptr);
    mu_ = std::move(other.mu_);
    savepoint_depth_ = std::exchange(other.savepoint_depth_, 0);
  }
  return *this;
}

Tx::~Tx() { (void)Rollback(); }

base::Status Tx::WithHandle(const std::function<base::Status(sqlite3*)>& fn) {
  if (!mu_) return base::DatabaseError("transaction already finished");
  std::lock_guard<std::recursive_mutex> lock(*mu_);
  if (handle_ == nullptr) return base::DatabaseError("transaction already finished");
  return fn(handle_);
}

base::Status Tx::Atomically(const std::function<base::Status(Conn&)>& fn, Loc loc) {
  if (!mu_) return base::DatabaseError("transaction already finished");
  std::lock_guard<std::recursive_mutex> lock(*mu_);
  // Numbering by depth gives nested calls distinct names: the outer one is orm_sp_1, one inside it
  // orm_sp_2.
  const std::string name = "orm_sp_" + std::to_string(++savepoint_depth_);
  struct Depth {
    int& depth;
    ~Depth() { --depth; }
  } depth{savepoint_depth_};
  RETURN_IF_ERROR(Exec("SAVEPOINT " + name, {}, loc).status());
  base::Status st;
  try {
    st = fn(*this);
  } catch (...) {
    (void)Exec("ROLLBACK TO " + name, {}, loc);
    (void)Exec("RELEASE " + name, {}, loc);
    throw;
  }
  // On failure the savepoint is rolled back and then released, so the enclosing transaction goes
  // on without the inner changes and the inner error is returned.
  if (!st.ok()) {
    (void)Exec("ROLLBACK TO " + name, {}, loc);
    (void)Exec("RELEASE " + name, {}, loc);
    return st;
  }
  return Exec("RELEASE " + name, {}, loc).status();
}

base::Status Tx::Finish(const char* sql, Loc loc) {
  // A moved-from Tx has no mutex and nothing to end.
  if (!mu_) return base::Status::Ok();
  std::lock_guard<std::recursive_mutex> lock(*mu_);
  if (handle_ == nullptr) return base::Status::Ok();
  const bool commit = std::string_view(sql) == "COMMIT";
  base::Status st;
  // SQLite may already have rolled back after some errors; then there is
  // nothing left to end.
  if (commit || !sqlite3_get_autocommit(handle_)) st = Exec(sql, {}, loc).status();
  // A failed COMMIT that leaves the transaction open is rolled back, so the connection returns to
  // the pool outside any transaction.
  if (!st.ok() && commit && !sqlite3_get_autocommit(handle_)) (void)Exec("ROLLBACK", {}, loc);
  // The connection goes back to the pool even when the ending statement failed.
  db_->Release(std::exchange(handle_, nullptr));
  return st;
}

base::Status Tx::Commit(Loc loc) { return Finish("COMMIT", loc); }

base::Status Tx::Rollback(Loc loc) { return Finish("ROLLBACK", loc); }

}  // namespace orm
