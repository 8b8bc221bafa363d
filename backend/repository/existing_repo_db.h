// A repository database opened for one look: nothing is created or
// migrated, and the handle closes when the object goes, so that none of its
// connections outlives the look.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "orm/db.h"

namespace repository {

class ExistingRepoDB {
 public:
  // Opens `db_path`, which must be a regular file inside its directory
  // (SQLite would block on a FIFO, and a link could point anywhere on the
  // host). Errors: "open existing repo db failed: <cause>".
  static base::StatusOr<ExistingRepoDB> Open(const std::string& db_path);

  ExistingRepoDB(ExistingRepoDB&&) noexcept = default;
  ExistingRepoDB& operator=(ExistingRepoDB&&) noexcept = default;
  ~ExistingRepoDB();

  orm::DB& db() const { return *db_; }

 private:
  explicit ExistingRepoDB(std::shared_ptr<orm::DB> db) : db_(std::move(db)) {}

  std::shared_ptr<orm::DB> db_;
};

}  // namespace repository
