// For tests that make an operation wait: the catalogue lock of one
// repository, held from construction until unlock() or the end of scope.
#pragma once

#include <string>

#include "records/catalogue_lock.h"

namespace records::testing {

class HeldCatalogue {
 public:
  // Takes the lock CatalogueLock::Of takes for `db_path` in `registry`.
  HeldCatalogue(repository::Registry& registry, const std::string& db_path)
      : lock_(CatalogueLock::Of(registry, db_path)) {}

  void unlock() { lock_ = CatalogueLock(); }

 private:
  CatalogueLock lock_;
};

}  // namespace records::testing
