// The catalogue of one repository read page by page, highest id first
// (GET /repos/:id/repoisos below the handler), so that a large catalogue
// never sits in memory whole and no statement stays open between pages: a
// slow reader holds no lock on the database.
//
// Every record is read at most once and in descending id order, since each
// page starts below the last id read. The pages are not one snapshot: a
// record added meanwhile gets a higher id than any before it (the key is
// AUTOINCREMENT) and is not read; a record deleted meanwhile is read when
// its page was read before the deletion; a record changed meanwhile is read
// as its page found it. A record present throughout is read exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/status.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"

namespace catalogue {

class RecordPages {
 public:
  // Rows read per page (one statement).
  static constexpr int kPageRows = 2048;

  // The pages of the catalogue of `repo`, its database opened.
  static base::StatusOr<RecordPages> Open(repository::Registry& registry,
                                          const models::Repository& repo);

  // Calls `each` with every record of the next page (one reused record); true
  // while another page may follow. An error ends the reading.
  base::StatusOr<bool> Next(const std::function<void(const models::RepoISO&)>& each);

  const std::string& root() const { return repo_db_.root; }
  const std::string& db_path() const { return repo_db_.db_path; }

 private:
  explicit RecordPages(repository::RepoDatabase repo_db) : repo_db_(std::move(repo_db)) {}

  repository::RepoDatabase repo_db_;
  std::optional<uint64_t> below_;
};

}  // namespace catalogue
