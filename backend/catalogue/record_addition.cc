/*
 * Runs the front steps of an add on request: it opens the repository's database, requires a path
 * from the body, resolves that path under the home root, reports the resolved source through the
 * optional callback, then hands it to PlaceRepoISO. Each stop is returned through base::stoppedAt
 * with its step, and a placement failure keeps PlaceRepoISO's cause while carrying its step and
 * detail.
 */
#include "catalogue/record_addition.h"

#include <utility>

#include "repository/repo_runtime_db.h"

namespace catalogue {

RecordAddition AddRecordOnRequest(repository::Registry& registry,
                                  const records::IntentJournal& journal,
                                  const models::Repository& repo,
                                  std::optional<std::string_view> path,
                                  const SourceResolved& on_source_resolved) {
  using Step = RecordAdditionStep;
  RecordAddition out;
  base::StatusOr<repository::RepoDatabase> repo_db = repository::openRepoScopedDB(registry, repo);
  if (!repo_db.ok()) return base::stoppedAt(std::move(out), Step::kOpenDB, repo_db.status());
  if (!path) return base::stoppedAt(std::move(out), Step::kInvalidBody);
  base::StatusOr<fs::InternalSourcePath> source = fs::resolveInternalSourcePath(*path);
  if (!source.ok()) return base::stoppedAt(std::move(out), Step::kSourcePath, source.status());
  out.source = std::move(source).value();
  // The callback runs before any file is checked, so it still sees the source when the placement
  // then fails, for example with kSourceNotFound.
  if (on_source_resolved) on_source_resolved(out.source);

  Placement placed = PlaceRepoISO(registry, journal, repo.ID, *repo_db, out.source);
  if (placed.failure) {
    out = base::stoppedAt(std::move(out), Step::kPlace, placed.failure->cause);
    out.failure->detail = {placed.failure->step, std::move(placed.failure->detail)};
    return out;
  }
  out.record = std::move(placed.record);
  out.copied = placed.copied;
  return out;
}

}  // namespace catalogue
