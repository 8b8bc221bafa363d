#include "database/main_db.h"

#include <utility>

#include "base/shared_slot.h"
#include "database/required_db.h"

namespace database {
namespace {

// Set before any request is served or worker started, and by tests between
// their runs, while background work of the test before may still read it:
// a shared slot, so that a reader gets the old handle or the new one, whole.
base::SharedSlot<orm::DB>& slot() {
  static auto* slot = new base::SharedSlot<orm::DB>();  // lives to the end of the process
  return *slot;
}

}  // namespace

void SetDB(std::shared_ptr<orm::DB> db) { slot().Set(std::move(db)); }

base::StatusOr<std::shared_ptr<orm::DB>> MainDB() {
  std::shared_ptr<orm::DB> db = slot().Get();
  RETURN_IF_ERROR(RequireDB(db).status());
  return db;
}

std::shared_ptr<orm::DB> MainDBHandle() { return slot().Get(); }

}  // namespace database
