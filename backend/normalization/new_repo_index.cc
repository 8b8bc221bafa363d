#include "normalization/new_repo_index.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tracker.h"
#include "normalization/pipeline.h"
#include "normalization/repo_scan.h"
#include "normalization/repository_scan.h"
#include "records/catalogue_lock.h"
#include "repository/repo_runtime_db.h"

namespace normalization {
namespace {

std::string RepoIDText(const models::Repository& repo) { return std::to_string(repo.ID); }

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
    // Scan and rebuild under one lock: a file copied in by a request between
    // the two would otherwise be missing from the scan and its row deleted
    // by the rebuild.
    std::unique_lock<std::mutex> lock = records::lockRepoCatalogue(scoped.db_path);
    base::StatusOr<normalization::ScannedISOList> scanned =
        normalization::collectRepositoryISOList(repo, scoped);
    if (!scanned.ok()) {
      base::Log("CreateRepoAutoNormalize: scan failed repo=" + RepoIDText(repo) +
                " root=" + base::Quote(scoped.root) + " error=" + scanned.status().message());
      return;
    }
    records = std::move(scanned).value();
    base::Status rebuilt = normalization::rebuildRepoISOIndex(scoped.db, records);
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
