/*
 * Turns a shared handle into its raw pointer, or kInternal when null.
 */
#include "database/required_db.h"

namespace database {

base::StatusOr<orm::DB*> RequireDB(const std::shared_ptr<orm::DB>& db) {
  if (!db) return base::InternalError("database is not initialized");
  return db.get();
}

}  // namespace database
