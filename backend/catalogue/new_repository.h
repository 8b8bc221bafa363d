// The registration of a new repository (POST /repos) below the handler: the
// rule for its database file, then the registration and the first index of
// a repository that brought no catalogue of its own.
#pragma once

#include <string>

#include "models/repository.h"
#include "records/intent_journal.h"
#include "repository/registry.h"
#include "repository/repo_creation.h"

namespace catalogue {

// What ChooseNewRepoDBFile decided.
enum class NewRepoDBFile {
  kAsGiven,         // the row's DBFile stays
  kDefaulted,       // DBFile was empty and is now repository::kDefaultRepoDBFileName
  kNamedLikeImage,  // refused: the scan would take a file so named for an image
};

// Checks the database file name of the new repository `row` (as
// repository::repoDBFileName reads it) and fills in the default for an
// empty one; a refused name leaves the row as it was.
NewRepoDBFile ChooseNewRepoDBFile(models::Repository* row);

// repository::CreateRepository, then, unless the repository's database was
// imported, its first index in the background
// (normalization::triggerAutoNormalizeForNewRepo).
repository::RepoCreation RegisterRepository(repository::Registry& registry,
                                            const records::IntentJournal& journal,
                                            models::Repository row, const std::string& repo_type);

}  // namespace catalogue
