/*
 * Opens an existing repository database only after checking that it is a regular file within its
 * own directory, wrapping either failure as "open existing repo db failed". The destructor closes
 * the handle it owns.
 */
#include "repository/existing_repo_db.h"

#include <utility>

#include "base/path.h"
#include "fs/safe_file.h"

namespace repository {

base::StatusOr<ExistingRepoDB> ExistingRepoDB::Open(const std::string& db_path) {
  base::StatusOr<fs::CheckedFile> checked =
      fs::checkRegularFileWithinRoot(base::Dir(db_path), db_path);
  if (!checked.ok()) return checked.status().Wrap("open existing repo db failed");
  base::StatusOr<std::shared_ptr<orm::DB>> db = orm::DB::Open(db_path);
  if (!db.ok()) return db.status().Wrap("open existing repo db failed");
  return ExistingRepoDB(std::move(db).value());
}

ExistingRepoDB::~ExistingRepoDB() {
  // A moved-from object's shared_ptr is empty, so only the object that still holds the handle
  // closes it.
  if (db_) db_->Close();
}

}  // namespace repository
