#include "database/db.h"

#include "base/log.h"
#include "legacy/isos.h"
#include "models/repository.h"

namespace database {
namespace {

// Every request reads the main database, and the service answers up to 128
// at once (web::ServerOptions::threads): with the pool's default of 8 idle
// connections, each request beyond the eighth running at once opened a
// connection of its own and closed it again. 64 stay open for them (half the
// workers: each idle connection holds a descriptor and its page cache);
// only more requests at once than that open connections of their own.
constexpr size_t kMainDBIdleConnections = 64;

}  // namespace

base::Status MigrateMainTables(orm::Conn& conn) {
  RETURN_IF_ERROR(conn.AutoMigrate<legacy::ISOs>());
  return conn.AutoMigrate<models::Repository>();
}

base::StatusOr<std::shared_ptr<orm::DB>> OpenAndMigrateMainDB(const std::string& path) {
  ASSIGN_OR_RETURN(std::shared_ptr<orm::DB> db, orm::DB::Open(path));
  RETURN_IF_ERROR(MigrateMainTables(*db));
  return db;
}

std::shared_ptr<orm::DB> InitDB(const std::string& path) {
  base::Log(base::StrFormat("InitDB: opening sqlite database at %s", path.c_str()));
  base::StatusOr<std::shared_ptr<orm::DB>> opened = orm::DB::Open(path);
  if (!opened.ok()) base::Fatal(opened.status().message());
  std::shared_ptr<orm::DB> db = *opened;
  db->SetMaxIdle(kMainDBIdleConnections);
  base::Log("InitDB: running AutoMigrate for tables=isos,repositories");
  base::Status migrated = MigrateMainTables(*db);
  if (!migrated.ok()) base::Fatal(migrated.message());
  base::Log("InitDB: AutoMigrate finished for tables=isos,repositories");
  return db;
}

}  // namespace database
