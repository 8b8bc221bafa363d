#include "database/main_db.h"

#include <utility>

namespace database {
namespace {

// Written before any request is served or worker started (and by tests
// between their runs), only read afterwards.
std::shared_ptr<orm::DB>& slot() {
  static std::shared_ptr<orm::DB> db;
  return db;
}

}  // namespace

void SetDB(std::shared_ptr<orm::DB> db) { slot() = std::move(db); }

base::StatusOr<std::shared_ptr<orm::DB>> MainDB() {
  if (!slot()) return base::InternalError("database is not initialized");
  return slot();
}

}  // namespace database
