/*
 * Builds the registry over its main database, trimming and cleaning the basic database folder once
 * at construction.
 */
#include "repository/registry.h"

#include <utility>

#include "base/path.h"
#include "base/strings.h"

namespace repository {

Registry::Registry(std::shared_ptr<orm::DB> main_db, std::string basic_db_dir)
    : main_db_(std::move(main_db)),
      basic_db_dir_(base::Clean(base::TrimUnicodeSpace(basic_db_dir))) {}

}  // namespace repository
