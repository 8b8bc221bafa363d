/*
 * Opens the repository database as a bound repository's and reads its metadata row through
 * repository::ReadBoundRepoInfo, turning a failure of either into the step of the returned
 * reading.
 */
#include "catalogue/repo_info_reading.h"

#include <utility>

#include "repository/repo_runtime_db.h"

namespace catalogue {

RepoInfoReading ReadRepoInfoOnRequest(repository::Registry& registry,
                                      const models::Repository& repo) {
  RepoInfoReading out;
  base::StatusOr<repository::RepoDatabase> repo_db =
      repository::openRepoScopedDB(registry, repo, repository::RepoDBOpening::kBinding);
  if (!repo_db.ok()) {
    return base::stoppedAt(std::move(out), RepoInfoReadingStep::kOpenDB, repo_db.status());
  }
  repository::RepoInfoRead read = repository::ReadBoundRepoInfo(registry, repo, *repo_db);
  if (read.failure) {
    out = base::stoppedAt(std::move(out), RepoInfoReadingStep::kRead, read.failure->cause);
    // stoppedAt records only the outer kRead step, so the read's own step is copied into the
    // detail afterwards.
    out.failure->detail.read_step = read.failure->step;
    return out;
  }
  out.info = std::move(read.info);
  return out;
}

}  // namespace catalogue
