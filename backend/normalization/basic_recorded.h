// One file, one record between the basic repository over the home root and
// the repositories registered inside it. The basic repository may already
// record files in a folder that a new repository is then registered over
// (its root is excepted from the overlap check); those files stay the basic
// repository's records:
//   * the index of another repository (the first one, and every re-index)
//     leaves out the files the basic repository records in its root;
//   * the basic repository's full re-index, whose scan leaves the other
//     repositories' trees out, keeps its rows there whose file is there, so
//     that no file is left named by no record.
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
#include "repository/repo_runtime_db.h"

namespace normalization {

// The basic repository's database, opened for the index of `repo` (whose
// root is `root`); nullopt when `repo` is the basic repository itself, when
// its root does not lie below the basic repository's root (an external
// repository), or when no basic repository is registered. Errors: the
// registry's, or the opening of the basic repository's database.
base::StatusOr<std::optional<repository::RepoDatabase>> basicCatalogueAround(
    const models::Repository& repo, const std::string& root);

// The catalogue lock of the database `db_path`, together with the basic
// repository's when `basic` is set.
records::CatalogueLock lockWithBasic(const std::string& db_path,
                                     const std::optional<repository::RepoDatabase>& basic);

// The paths, relative to `root`, of the files the basic catalogue `basic`
// records below `root` (either stored spelling). The caller holds the basic
// repository's catalogue lock.
base::StatusOr<std::unordered_set<std::string>> basicRecordedBelow(
    const repository::RepoDatabase& basic, const std::string& root);

// `list` (or `records`) without the entries whose path is in `recorded`.
void dropRecorded(const std::unordered_set<std::string>& recorded, ScannedISOList* list);
void dropRecorded(const std::unordered_set<std::string>& recorded,
                  std::vector<models::RepoISO>* records);

// The ids of the rows of the basic repository `repo` (opened as `repo_db`)
// whose path lies in the tree of another registered repository and whose
// file is there now: its full re-index keeps them. The caller holds the
// basic repository's catalogue lock. Errors: the registry's, the database's.
base::StatusOr<std::vector<uint64_t>> basicRowsInOtherTrees(
    const models::Repository& repo, const repository::RepoDatabase& repo_db);

}  // namespace normalization
