// DB: the mapper's handle on one SQLite database file, shared by every user
// through std::shared_ptr and safe to use from many threads at once.
//
// Each statement run on the DB itself takes a connection of a small pool for
// the call (autocommit); a transaction (Begin / Transaction) takes one for its
// whole life. Every connection runs the service's PRAGMAs when opened (see
// orm/sqlite_conn.h). Writers in a transaction start with BEGIN IMMEDIATE, so
// concurrent writers wait up to the busy time-out instead of failing at once.
//
// Note: inside a transaction use the Tx, not the DB: a write through the DB
// from the thread holding the transaction waits on that transaction's lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "orm/conn.h"
#include "orm/tx.h"

namespace orm {

class DB : public Conn, public std::enable_shared_from_this<DB> {
 public:
  // Opens the database file at `path` (relative to the working directory when
  // relative), creating an empty file when missing; the parent directory must
  // exist (kDatabase "unable to open database file" otherwise).
  static base::StatusOr<std::shared_ptr<DB>> Open(const std::string& path);

  ~DB() override;

  // Closes the pooled connections; connections in use close when handed back.
  // Afterwards every call fails with kDatabase "database is closed". Also done
  // when the last shared_ptr goes.
  void Close();

  const std::string& path() const { return path_; }

  // Whether Close has run.
  bool closed();

  // The most connections kept idle in the pool for the next callers (8
  // unless set); a connection handed back beyond it is closed. A handle used
  // by many requests at once keeps one per concurrent user with a higher
  // bound, rather than opening a connection (its PRAGMAs, a schema read,
  // fresh statements) for each request beyond the eighth.
  void SetMaxIdle(size_t connections);

  // Reads the first `size` bytes of the database file through the file of an
  // idle connection of the handle, without any file lock. No descriptor is
  // opened or closed for it: closing one would drop the file locks that the
  // process's connections hold on that file. kDatabase when no connection is
  // idle, or the file is shorter or cannot be read.
  base::Status ReadFileStart(void* buf, int size);

  // Starts a write transaction (BEGIN IMMEDIATE), waiting up to the busy
  // time-out for other writers.
  base::StatusOr<Tx> Begin(Loc loc = Loc::current());

  // Runs `fn` in a transaction: commits when it returns ok, rolls back when it
  // returns an error (returned as is) or throws (the exception propagates).
  base::Status Transaction(const std::function<base::Status(Tx&)>& fn, Loc loc = Loc::current());

  // As Transaction, but begun with BEGIN DEFERRED: no lock is taken until the
  // first read, and the write lock only at the first write. For work that
  // mostly only reads. A write after a read that finds another writer's lock
  // fails at once with kDatabase (SQLite does not wait there, as waiting
  // could deadlock); the caller may then run the work again with Transaction.
  base::Status DeferredTransaction(const std::function<base::Status(Tx&)>& fn,
                                   Loc loc = Loc::current());

  struct PrivateTag {};
  DB(PrivateTag, std::string path, sqlite3* first);

 protected:
  base::Status WithHandle(const std::function<base::Status(sqlite3*)>& fn) override;
  base::Status Atomically(const std::function<base::Status(Conn&)>& fn, Loc loc) override;

 private:
  friend class Tx;
  // A transaction begun with `begin_sql`.
  base::StatusOr<Tx> BeginWith(const char* begin_sql, Loc loc);
  base::Status RunInTransaction(const char* begin_sql, const std::function<base::Status(Tx&)>& fn,
                                Loc loc);
  base::StatusOr<sqlite3*> Acquire();
  void Release(sqlite3* handle);

  static constexpr size_t kDefaultMaxIdle = 8;

  const std::string path_;
  base::Mutex mu_;
  bool closed_ DS_GUARDED_BY(mu_) = false;
  size_t max_idle_ DS_GUARDED_BY(mu_) = kDefaultMaxIdle;
  std::vector<sqlite3*> idle_ DS_GUARDED_BY(mu_);
};

}  // namespace orm
