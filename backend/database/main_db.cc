#include "database/main_db.h"

#include <mutex>
#include <utility>

namespace database {
namespace {

// Set before any request is served or worker started, and by tests between
// their runs, while background work of the test before may still read it:
// read and written under a lock, so that a reader gets the old handle or the
// new one, whole.
struct Slot {
  std::mutex mu;
  std::shared_ptr<orm::DB> db;
};

Slot& slot() {
  static Slot* slot = new Slot();  // lives to the end of the process
  return *slot;
}

}  // namespace

void SetDB(std::shared_ptr<orm::DB> db) {
  std::lock_guard<std::mutex> lock(slot().mu);
  slot().db.swap(db);
  // The handle replaced is released by `db` after the lock.
}

base::StatusOr<std::shared_ptr<orm::DB>> MainDB() {
  std::shared_ptr<orm::DB> db;
  {
    std::lock_guard<std::mutex> lock(slot().mu);
    db = slot().db;
  }
  if (!db) return base::InternalError("database is not initialized");
  return db;
}

}  // namespace database
