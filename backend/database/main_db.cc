#include "database/main_db.h"

namespace database {
namespace {
std::shared_ptr<orm::DB>& MainDBSlot() {
  static std::shared_ptr<orm::DB> db;
  return db;
}
}  // namespace

void SetDB(std::shared_ptr<orm::DB> db) { MainDBSlot() = std::move(db); }
const std::shared_ptr<orm::DB>& MainDB() { return MainDBSlot(); }

}  // namespace database
