// The registry of repositories the service keeps: the main database that
// lists them, the folder of the basic repository's database, and what the
// process holds for them, each owned here: the one cache of their state,
// the registration lock, each repository's catalogue lock with its retired
// state, and the claims of the changes running on them.
//
// Built once by main (tests build their own on a temporary layout) and
// handed down to every start-up step, service and worker that works on
// repositories; shared (std::shared_ptr) by the requests and background
// workers that use it, so that it lives as long as the last of them: made
// by std::make_shared, so that what starts a worker can take a share
// (shared_from_this).
#pragma once

#include <memory>
#include <string>

#include "orm/db.h"
#include "repository/catalogue_locks.h"
#include "repository/registration_lock.h"
#include "repository/repo_claims.h"
#include "repository/repo_state_cache.h"

namespace repository {

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // Over the open main database `main_db` (not null), with the basic
  // repository's database in the folder `basic_db_dir`.
  Registry(std::shared_ptr<orm::DB> main_db, std::string basic_db_dir);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The main database: the registry rows, the legacy list, the journal.
  orm::DB& Main() const { return *main_db_; }
  // The folder of the basic repository's database, trimmed and clean.
  const std::string& BasicDBDir() const { return basic_db_dir_; }

  RepoStateCache& Cache() { return cache_; }
  RegistrationLock& Registration() { return registration_; }
  CatalogueLocks& Locks() { return locks_; }
  RepoClaims& Claims() { return claims_; }

 private:
  const std::shared_ptr<orm::DB> main_db_;
  const std::string basic_db_dir_;
  RepoStateCache cache_;
  RegistrationLock registration_;
  CatalogueLocks locks_;
  RepoClaims claims_;
};

}  // namespace repository
