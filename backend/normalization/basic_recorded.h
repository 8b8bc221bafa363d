// One file, one record between the basic repository over the home root and
// the repositories registered inside it. The basic repository may already
// record files in a folder that a new repository is then registered over
// (its root is excepted from the overlap check). The record of a file is
// kept by the file's owner (repository/file_owner.h), the repository with
// the longest root that holds it, so those records go to the new repository:
//   * the index of another repository (the first one, and every re-index)
//     and an add in place to it take over the basic repository's rows below
//     its root (handOverBasicRecords): each row is copied into its catalogue
//     with its path relative to the new root, and then deleted from the
//     basic one; a row the new catalogue already holds the path of is only
//     deleted (the end of a hand-over a kill interrupted);
//   * the basic repository's full re-index, whose scan leaves the other
//     repositories' trees out, keeps its rows there whose file is there, so
//     that no file is left named by no record until the owner takes them.
// Both read the basic repository's rows under its catalogue lock, held with
// the indexed repository's (CatalogueLock::OfBoth).
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "normalization/repo_scan.h"
#include "records/catalogue_lock.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"

namespace normalization {

// The basic repository's database, opened for the index of `repo` (whose
// root is `root`); nullopt when `repo` is the basic repository itself, when
// its root does not lie below the basic repository's root (an external
// repository), or when no basic repository is registered. Errors: the
// registry's, or the opening of the basic repository's database.
base::StatusOr<std::optional<repository::RepoDatabase>> basicCatalogueAround(
    repository::Registry& registry, const models::Repository& repo, const std::string& root);
// The same for the repository `repo_id`, which may be the basic one.
base::StatusOr<std::optional<repository::RepoDatabase>> basicCatalogueAround(
    repository::Registry& registry, uint64_t repo_id, const std::string& root);

// The catalogue lock of the database `db_path`, together with the basic
// repository's when `basic` is set.
records::CatalogueLock lockWithBasic(repository::Registry& registry, const std::string& db_path,
                                     const std::optional<repository::RepoDatabase>& basic);

// Hands the rows of the basic catalogue `basic` that name a file below the
// root of `repo_db` (all of them, or with `only` the one naming that path
// relative to the root) over to `repo_db`, as the header says; the caller
// holds both catalogue locks. Gives the paths, relative to the root, that
// `repo_db` now records for them; the ids of those records go to *kept when
// given. Errors: the databases'.
base::StatusOr<std::unordered_set<std::string>> handOverBasicRecords(
    repository::Registry& registry, const repository::RepoDatabase& basic,
    const repository::RepoDatabase& repo_db, std::vector<uint64_t>* kept,
    const std::optional<std::string>& only = std::nullopt);

// `list` (or `records`) without the entries whose path is in `recorded`.
void dropRecorded(const std::unordered_set<std::string>& recorded, ScannedISOList* list);
void dropRecorded(const std::unordered_set<std::string>& recorded,
                  std::vector<models::RepoISO>* records);

// The ids of the rows of the basic repository `repo` (opened as `repo_db`)
// whose path lies in the tree of another registered repository and whose
// file is there now: its full re-index keeps them. The caller holds the
// basic repository's catalogue lock. Errors: the registry's, the database's.
base::StatusOr<std::vector<uint64_t>> basicRowsInOtherTrees(
    repository::Registry& registry, const models::Repository& repo,
    const repository::RepoDatabase& repo_db);

}  // namespace normalization
