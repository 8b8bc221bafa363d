/*
 * Implements the RepoTest helpers: most open the repository's database through the shared
 * registry, act on it and turn any error into a non-fatal test failure, handing back a usable
 * default so the test carries on.
 */
#include "repository/testing/repo_fixture.h"

#include <chrono>
#include <utility>

#include "base/path.h"
#include "base/tracker.h"
#include "fs/testing/temp_tree.h"
#include "repository/repo_info_meta.h"

namespace repository::testing {

// Fails the test when the global tracker is not idle within two minutes; this runs before the
// fixture's members, the temporary platform included, are destroyed.
void RepoTest::TearDown() {
  EXPECT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(2)));
}

models::Repository RepoTest::AddRepo(const std::string& dir, const std::string& name,
                                     const std::function<void(models::RepoInfo&)>& configure) {
  models::Repository repo = platform_.AddInternalRepo(dir, name);
  RepoDatabase scoped = OpenRepo(repo);
  // No database: OpenRepo has already reported the failure, so the registry row is still handed
  // back.
  if (!scoped.db) return repo;
  auto info = EnsureRepoInfoFromRepository(*scoped.db, repo);
  if (!info.ok()) {
    ADD_FAILURE() << info.status().message();
    return repo;
  }
  // Without `configure` the metadata row stays as ensured and nothing is saved.
  if (configure) {
    configure(*info);
    const base::Status saved = scoped.db->Save(*info);
    if (!saved.ok()) ADD_FAILURE() << saved.message();
  }
  return repo;
}

RepoDatabase RepoTest::OpenRepo(const models::Repository& repo) {
  // Whoever's database is at the place, made when missing: what a test sets
  // up or looks at.
  auto scoped = openRepoScopedDB(registry(), repo, RepoDBOpening::kFirst);
  if (!scoped.ok()) {
    ADD_FAILURE() << scoped.status().message();
    // An empty RepoDatabase, whose null db every caller here checks before use.
    return {};
  }
  return std::move(scoped).value();
}

models::RepoISO RepoTest::AddRecord(const models::Repository& repo, models::RepoISO record) {
  RepoDatabase scoped = OpenRepo(repo);
  if (!scoped.db) return record;
  const base::Status st = scoped.db->Insert(record);
  if (!st.ok()) ADD_FAILURE() << st.message();
  return record;
}

models::RepoISO RepoTest::AddFileRecord(const models::Repository& repo, const std::string& rel,
                                        const std::string& content) {
  // The file goes under home/RootPath, as RepoPath builds it, before the record naming it is
  // inserted.
  fs::testing::WriteFile(RepoPath(repo, rel), content);
  models::RepoISO record;
  record.FileName = base::Base(rel);
  record.Path = rel;
  return AddRecord(repo, record);
}

std::optional<models::RepoISO> RepoTest::FindRecord(const models::Repository& repo, uint64_t id) {
  RepoDatabase scoped = OpenRepo(repo);
  if (!scoped.db) return std::nullopt;
  auto row = scoped.db->FindByKey<models::RepoISO>(id);
  if (row.ok()) return std::move(row).value();
  // A missing row is an expected answer, so only other lookup errors fail the test.
  if (!row.status().IsNotFound()) ADD_FAILURE() << row.status().message();
  return std::nullopt;
}

void RepoTest::ExecRepoSQL(const models::Repository& repo, const std::string& sql) {
  RepoDatabase scoped = OpenRepo(repo);
  if (!scoped.db) return;
  auto done = scoped.db->Exec(sql);
  if (!done.ok()) ADD_FAILURE() << sql << ": " << done.status().message();
}

std::string RepoTest::RepoPath(const models::Repository& repo, const std::string& rel) const {
  // RootPath is joined below the home root, as for the internal repositories AddRepo makes.
  return base::Join({home(), repo.RootPath, rel});
}

}  // namespace repository::testing
