// The scan of one registered repository: its root walked (repo_scan.h) with
// the trees of the other registered repositories left out, and its own
// database file, so that no file is catalogued by two repositories and no
// database is taken for an image.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "normalization/repo_scan.h"
#include "repository/repo_overlap.h"
#include "repository/repo_runtime_db.h"

namespace normalization {

// What a walk of `root` leaves out: each root of `others` that lies below
// it, each folder below it that holds the database of one of `others`, and
// the file `own_db_path` (and any database of `others`) when it lies
// directly in a folder walked. Compared by text and with links resolved.
ScanExclusions exclusionsBelow(const std::string& root, const std::string& own_db_path,
                               const std::vector<repository::RegisteredPlace>& others);

// The exclusions of a scan of `repo`, opened as `repo_db`, from the
// registry. Errors: repository::otherRegisteredPlaces's.
base::StatusOr<ScanExclusions> scanExclusionsOf(repository::Registry& registry,
                                                const models::Repository& repo,
                                                const repository::RepoDatabase& repo_db);

// Whether `skip` leaves out the file at `rel` (relative to the root walked):
// the file itself or a folder on its way.
bool isExcluded(const ScanExclusions& skip, std::string_view rel);

// The scanned entries that the exclusions of `repo` read now leave out are
// dropped: a repository registered inside the root while the scan walked it
// holds them. Called under the catalogue lock by the reconciliation, so that
// no file the other repository may record by then is recorded here too.
base::Status dropNowExcluded(repository::Registry& registry, const models::Repository& repo,
                             const repository::RepoDatabase& repo_db, ScannedISOList* list);
base::Status dropNowExcluded(repository::Registry& registry, const models::Repository& repo,
                             const repository::RepoDatabase& repo_db,
                             std::vector<models::RepoISO>* records);

// collectRepoISOList / collectRepoISORecords of `repo_db.root` with
// scanExclusionsOf; a registry that cannot be read stops the scan.
base::StatusOr<ScannedISOList> collectRepositoryISOList(repository::Registry& registry,
                                                        const models::Repository& repo,
                                                        const repository::RepoDatabase& repo_db);
base::StatusOr<std::vector<models::RepoISO>> collectRepositoryISORecords(
    repository::Registry& registry, const models::Repository& repo,
    const repository::RepoDatabase& repo_db);

}  // namespace normalization
