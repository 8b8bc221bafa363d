#include "normalization/new_repo_index.h"

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tracker.h"
#include "normalization/pipeline.h"
#include "normalization/repo_scan.h"
#include "normalization/scan_reconcile.h"
#include "records/catalogue_lock.h"
#include "records/catalogue_queries.h"
#include "repository/repo_runtime_db.h"

namespace normalization {
namespace {

std::string RepoIDText(const models::Repository& repo) { return std::to_string(repo.ID); }

// The scanned list less what the rows of the catalogue hold now, with the
// paths changed meanwhile as they are now (the caller holds the lock).
base::Status reconcileWithRows(const repository::RepoDatabase& scoped,
                               const records::ScanWindow& window,
                               normalization::ScannedISOList* list) {
  ASSIGN_OR_RETURN(std::vector<std::string> paths, records::ListRecordPaths(*scoped.db));
  std::unordered_set<std::string> held;
  for (const std::string& path : paths) {
    std::string_view rel = path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    held.emplace(rel);
  }
  *list = normalization::reconcileScan(
      std::move(*list), normalization::changedRelPaths(scoped.root, window.Changed()), held,
      scoped.root);
  return base::Status::Ok();
}

void IndexNewRepository(const models::Repository& repo) {
  const auto started = std::chrono::steady_clock::now();
  base::StatusOr<repository::RepoDatabase> opened = repository::openRepoScopedDB(repo);
  if (!opened.ok()) {
    base::Log("CreateRepoAutoNormalize: open repo db failed repo=" + RepoIDText(repo) +
              " error=" + opened.status().message());
    return;
  }
  repository::RepoDatabase scoped = std::move(opened).value();

  normalization::ScannedISOList records;
  {
    // The scan runs with no lock held; under the lock every row there is was
    // committed meanwhile (the catalogue of a new repository starts empty)
    // and stays as it is, with its id, and the scan adds what no row holds.
    const records::ScanWindow window(scoped.db_path);
    base::StatusOr<normalization::ScannedISOList> scanned =
        normalization::collectRepoISOList(scoped.root);
    if (!scanned.ok()) {
      base::Log("CreateRepoAutoNormalize: scan failed repo=" + RepoIDText(repo) +
                " root=" + base::Quote(scoped.root) + " error=" + scanned.status().message());
      return;
    }
    const records::CatalogueLock lock = records::CatalogueLock::Of(scoped.db_path);
    base::Status rebuilt = lock.CheckNotRetired(repo.ID);
    if (rebuilt.ok()) rebuilt = reconcileWithRows(scoped, window, &*scanned);
    if (rebuilt.ok()) {
      records = std::move(scanned).value();
      rebuilt = normalization::rebuildRepoISOIndex(scoped.db, records, {.all = true, .ids = {}});
    }
    if (!rebuilt.ok()) {
      base::Log("CreateRepoAutoNormalize: rebuild index failed repo=" + RepoIDText(repo) +
                " db=" + base::Quote(scoped.db_path) + " error=" + rebuilt.message());
      return;
    }
  }

  // The pipeline keeps a share of the handle for as long as it runs.
  const size_t indexed = records.size();
  normalization::StartAsyncPostIndexNormalizationOfScan(repo.ID, scoped.db, scoped.root,
                                                        std::move(records));
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  base::Log("CreateRepoAutoNormalize: done repo=" + RepoIDText(repo) +
            " root=" + base::Quote(scoped.root) + " db=" + base::Quote(scoped.db_path) +
            " indexed=" + std::to_string(indexed) + " elapsed=" + base::FormatDuration(elapsed));
}

}  // namespace

void triggerAutoNormalizeForNewRepo(const models::Repository& repo) {
  if (base::TrimUnicodeSpace(repo.RootPath).empty()) return;
  models::Repository copy = repo;
  base::Tracker::Global().Start("CreateRepoAutoNormalize",
                                [copy = std::move(copy)] { IndexNewRepository(copy); });
}

}  // namespace normalization
