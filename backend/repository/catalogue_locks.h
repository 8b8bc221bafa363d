// The catalogue lock of each repository and what its holders share (the
// retired ids, the change notes for the scans): the table that
// records::CatalogueLock takes its locks from. The order they are taken in
// is written at records/catalogue_lock.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace repository {

// The lock of one repository's catalogue and what its holders share.
struct CatalogueEntry {
  base::Mutex catalogue;
  std::set<uint64_t> retired DS_GUARDED_BY(catalogue);

  // A leaf: held for a few statements, never while taking another lock.
  base::Mutex notes_mu DS_ACQUIRED_AFTER(catalogue);
  int open_windows DS_GUARDED_BY(notes_mu) = 0;
  std::vector<std::string> notes DS_GUARDED_BY(notes_mu);  // collected while open_windows > 0

  // For a holder that keeps its entries in a list the analysis cannot
  // follow: states that `catalogue` is held by the caller.
  void AssertHeld() const DS_ASSERT_CAPABILITY(catalogue) {}
};

// The entries by key: one per database file, paths that are equal once made
// absolute and cleaned sharing one. Entries are never removed, so a returned
// reference stays valid as long as the table.
class CatalogueLocks {
 public:
  CatalogueLocks() = default;
  CatalogueLocks(const CatalogueLocks&) = delete;
  CatalogueLocks& operator=(const CatalogueLocks&) = delete;

  // The key of the database file `db_path`: its absolute, cleaned path.
  static std::string KeyOf(const std::string& db_path);

  // The entry of `key` (a KeyOf), made on first use.
  CatalogueEntry& ForKey(const std::string& key);

 private:
  base::Mutex mu_;
  std::map<std::string, std::unique_ptr<CatalogueEntry>> entries_ DS_GUARDED_BY(mu_);
};

}  // namespace repository
