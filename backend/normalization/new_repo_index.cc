#include "normalization/new_repo_index.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/heavy_work.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tracker.h"
#include "normalization/basic_recorded.h"
#include "normalization/pipeline.h"
#include "normalization/repo_scan.h"
#include "normalization/repository_scan.h"
#include "normalization/scan_reconcile.h"
#include "records/catalogue_lock.h"
#include "repository/repo_runtime_db.h"

namespace normalization {
namespace {

std::string RepoIDText(const models::Repository& repo) { return std::to_string(repo.ID); }

// Whether the sorted list holds `path`.
bool listed(const normalization::ScannedISOList& list, const std::string& path) {
  size_t lo = 0;
  size_t hi = list.Size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const std::string at = list.Path(mid);
    if (at == path) return true;
    if (at < path) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

// Which rows the first index keeps (the caller holds the lock, and the
// basic repository's with `basic`): those whose file the scan found and
// those an operation wrote while it ran, with their ids. *list becomes what
// is inserted besides them, less the files the basic repository records.
base::Status reconcileWithRows(repository::Registry& registry,
                               const repository::RepoDatabase& scoped,
                               const std::optional<repository::RepoDatabase>& basic,
                               const records::ScanWindow& window,
                               normalization::ScannedISOList* list, normalization::KeptRows* kept) {
  ASSIGN_OR_RETURN(std::vector<models::RepoISO> rows, scoped.db->Find<models::RepoISO>());
  const std::set<std::string> changed =
      normalization::changedRelPaths(scoped.root, window.Changed());
  std::unordered_set<std::string> held;
  for (const models::RepoISO& row : rows) {
    std::string_view rel = row.Path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    const std::string path(rel);
    if (changed.count(path) == 0 && !listed(*list, path)) continue;
    kept->ids.push_back(row.ID);
    held.insert(path);
  }
  *list = normalization::reconcileScan(std::move(*list), changed, held, scoped.root);
  if (basic) {
    ASSIGN_OR_RETURN(std::unordered_set<std::string> recorded,
                     normalization::handOverBasicRecords(registry, *basic, scoped, &kept->ids));
    normalization::dropRecorded(recorded, list);
  }
  return base::Status::Ok();
}

void IndexNewRepository(repository::Registry& registry, const records::IntentJournal& journal,
                        const models::Repository& repo) {
  const auto started = std::chrono::steady_clock::now();
  base::StatusOr<repository::RepoDatabase> opened = repository::openRepoScopedDB(registry, repo);
  if (!opened.ok()) {
    base::Log("CreateRepoAutoNormalize: open repo db failed repo=" + RepoIDText(repo) +
              " error=" + opened.status().message());
    return;
  }
  repository::RepoDatabase scoped = std::move(opened).value();

  normalization::ScannedISOList records;
  {
    const base::HeavyWorkGate::Turn turn = base::HeavyWorkGate::Global().Enter();
    // The scan runs with no lock held; under the lock a row whose file the
    // scan found, or that a request wrote meanwhile, stays as it is, with
    // its id, and the scan adds what no row holds.
    const records::ScanWindow window(registry, scoped.db_path);
    base::StatusOr<normalization::ScannedISOList> scanned =
        normalization::collectRepositoryISOList(registry, repo, scoped);
    if (!scanned.ok()) {
      base::Log("CreateRepoAutoNormalize: scan failed repo=" + RepoIDText(repo) +
                " root=" + base::Quote(scoped.root) + " error=" + scanned.status().message());
      return;
    }
    // The basic repository's records in this root are read under its lock
    // too: an add to it that recorded a file here in place is either seen
    // or comes after.
    base::StatusOr<std::optional<repository::RepoDatabase>> basic =
        normalization::basicCatalogueAround(registry, repo, scoped.root);
    const records::CatalogueLock lock = normalization::lockWithBasic(
        registry, scoped.db_path, basic.ok() ? *basic : std::optional<repository::RepoDatabase>());
    normalization::KeptRows kept;
    base::Status rebuilt = basic.status();
    if (rebuilt.ok()) rebuilt = lock.CheckNotRetired(repo.ID);
    if (rebuilt.ok())
      rebuilt = reconcileWithRows(registry, scoped, *basic, window, &*scanned, &kept);
    if (rebuilt.ok()) {
      records = std::move(scanned).value();
      rebuilt = normalization::rebuildRepoISOIndex(scoped.db, records, kept);
    }
    if (!rebuilt.ok()) {
      base::Log("CreateRepoAutoNormalize: rebuild index failed repo=" + RepoIDText(repo) +
                " db=" + base::Quote(scoped.db_path) + " error=" + rebuilt.message());
      return;
    }
  }

  // The pipeline keeps a share of the handle for as long as it runs.
  const size_t indexed = records.Size();
  normalization::StartAsyncPostIndexNormalizationOfScan(registry, journal, repo.ID, scoped.db,
                                                        scoped.root, std::move(records));
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  base::Log("CreateRepoAutoNormalize: done repo=" + RepoIDText(repo) +
            " root=" + base::Quote(scoped.root) + " db=" + base::Quote(scoped.db_path) +
            " indexed=" + std::to_string(indexed) + " elapsed=" + base::FormatDuration(elapsed));
}

}  // namespace

void triggerAutoNormalizeForNewRepo(repository::Registry& registry,
                                    const records::IntentJournal& journal,
                                    const models::Repository& repo) {
  if (base::TrimUnicodeSpace(repo.RootPath).empty()) return;
  models::Repository copy = repo;
  base::Tracker::Global().Start("CreateRepoAutoNormalize", [registry = registry.shared_from_this(),
                                                            journal, copy = std::move(copy)] {
    IndexNewRepository(*registry, journal, copy);
  });
}

}  // namespace normalization
