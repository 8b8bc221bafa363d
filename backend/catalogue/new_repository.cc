/*
 * Prepares and registers a new repository. It picks how the database file name is set, then
 * creates the row, and for a repository that is created rather than imported it starts automatic
 * normalization.
 */
#include "catalogue/new_repository.h"

#include <utility>

#include "normalization/new_repo_index.h"
#include "normalization/repo_scan.h"
#include "repository/repo_runtime_db.h"

namespace catalogue {

NewRepoDBFile ChooseNewRepoDBFile(models::Repository* row) {
  // A database name that looks like an image file is reported before any defaulting, and the row
  // is left as given.
  if (normalization::isISOFileName(repository::repoDBFileName(*row))) {
    return NewRepoDBFile::kNamedLikeImage;
  }
  if (!row->DBFile.empty()) return NewRepoDBFile::kAsGiven;
  row->DBFile = repository::kDefaultRepoDBFileName;
  return NewRepoDBFile::kDefaulted;
}

repository::RepoCreation RegisterRepository(repository::Registry& registry,
                                            const records::IntentJournal& journal,
                                            models::Repository row, const std::string& repo_type) {
  repository::RepoCreation done = repository::CreateRepository(registry, std::move(row), repo_type);
  // Normalization starts only after a successful creation that was not an import.
  if (!done.failure && !done.imported)
    normalization::triggerAutoNormalizeForNewRepo(registry, journal, done.created);
  return done;
}

}  // namespace catalogue
