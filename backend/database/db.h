// The main database: the registry of repositories and the legacy flat list.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "orm/db.h"

namespace database {

// Migrates the main database's tables: ISOs ("is_os"), then Repository.
base::Status MigrateMainTables(orm::Conn& conn);

// Opens the main database file at `path` (created when missing; its directory
// must exist) and migrates its tables. Logs nothing; for tests and tools.
base::StatusOr<std::shared_ptr<orm::DB>> OpenAndMigrateMainDB(const std::string& path);

// Start-up: opens and migrates the main database with the log lines
// "InitDB: opening sqlite database at %s", "InitDB: running AutoMigrate for
// tables=isos,repositories" and "InitDB: AutoMigrate finished for
// tables=isos,repositories", and returns the handle, which main hands down
// (repository/registry.h). On any
// failure logs the error text and ends the process with status 1.
std::shared_ptr<orm::DB> InitDB(const std::string& path);

}  // namespace database
