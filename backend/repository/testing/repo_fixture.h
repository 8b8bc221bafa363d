// Shared fixture of tests that work on repositories below the HTTP layer: a
// temporary platform tree with its registry (the one the operations under
// test are handed), internal repositories with their own databases and switches, and
// catalogue records in them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "models/repo_info.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"

namespace repository::testing {

class RepoTest : public ::testing::Test {
 protected:
  // Waits for every background worker.
  void TearDown() override;

  // An internal repository over "<home>/<dir>" (created), its database and
  // metadata row created as start-up does; `configure` may change the
  // metadata row's switches before it is saved.
  models::Repository AddRepo(const std::string& dir, const std::string& name,
                             const std::function<void(models::RepoInfo&)>& configure = {});
  // The repository's database, made when missing and whoever's it is, as a
  // test sets it up (test failure on error).
  RepoDatabase OpenRepo(const models::Repository& repo);
  // Inserts `record` into the repository's catalogue; gives it with its id.
  models::RepoISO AddRecord(const models::Repository& repo, models::RepoISO record);
  // Writes a file below the repository's root and inserts a record for it
  // (path `rel`, file name its last element).
  models::RepoISO AddFileRecord(const models::Repository& repo, const std::string& rel,
                                const std::string& content);
  // The stored record, nullopt when there is none.
  std::optional<models::RepoISO> FindRecord(const models::Repository& repo, uint64_t id);
  // Runs one SQL statement on the repository's database (triggers and the
  // like, to make later statements fail).
  void ExecRepoSQL(const models::Repository& repo, const std::string& sql);

  std::string home() const { return platform_.home(); }
  Registry& registry() { return platform_.registry(); }
  // "<home>/<dir>/<rel>" of a repository made by AddRepo.
  std::string RepoPath(const models::Repository& repo, const std::string& rel) const;

  TempPlatform platform_;
};

}  // namespace repository::testing
