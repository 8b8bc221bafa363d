/*
 * Maps each database path to one shared CatalogueEntry, keyed by its absolute path or by its
 * cleaned text when that fails; ForKey creates entries on first use under the table mutex.
 */
#include "repository/catalogue_locks.h"

#include "base/path.h"
#include "fs/repo_path.h"

namespace repository {

std::string CatalogueLocks::KeyOf(const std::string& db_path) {
  auto abs = fs::absolutePath(db_path);
  return abs.ok() ? *abs : base::Clean(db_path);
}

CatalogueEntry& CatalogueLocks::ForKey(const std::string& key) {
  base::MutexLock guard(&mu_);
  std::unique_ptr<CatalogueEntry>& slot = entries_[key];
  if (!slot) slot = std::make_unique<CatalogueEntry>();
  return *slot;
}

}  // namespace repository
