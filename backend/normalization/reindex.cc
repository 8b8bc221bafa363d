#include "normalization/reindex.h"

#include <chrono>
#include <cinttypes>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/heavy_work.h"
#include "base/log.h"
#include "base/strings.h"
#include "fs/repoiso_file_ops.h"
#include "fs/safe_file.h"
#include "models/repoiso.h"
#include "normalization/basic_recorded.h"
#include "normalization/pipeline.h"
#include "normalization/repo_scan.h"
#include "normalization/repository_scan.h"
#include "normalization/scan_reconcile.h"
#include "orm/value.h"
#include "records/catalogue_lock.h"
#include "records/owned_record_path.h"
#include "records/record_file.h"
#include "records/repoiso_missing_flag.h"
#include "repository/storage_root.h"

namespace normalization {
namespace {

using Clock = std::chrono::steady_clock;

std::string since(Clock::time_point start) { return base::FormatDuration(Clock::now() - start); }

ReindexFailure failedAt(ReindexStep step, base::Status cause) {
  return ReindexFailure{step, std::move(cause)};
}

// A run that failed on a repository that a merge's clean-up retired
// meanwhile (its folder or database gone from under the scan or the writes)
// stopped because of the merge, whichever step noticed it first. Takes the
// catalogue lock for a moment: the caller must not hold it.
void blameRetirement(repository::Registry& registry, const models::Repository& repo,
                     const repository::RepoDatabase& repo_db,
                     std::optional<ReindexFailure>& failure) {
  if (!failure || failure->step == ReindexStep::kRetired) return;
  base::Status open =
      records::CatalogueLock::Of(registry, repo_db.db_path).CheckNotRetired(repo.ID);
  if (!open.ok()) failure = failedAt(ReindexStep::kRetired, std::move(open));
}

// ---- the incremental run's presence test ----

// What the presence test found for one row: whether its file is missing and,
// for a path that names no place inside the root, why (logged when the row's
// flag is decided, after the rows are loaded).
struct Presence {
  bool missing = false;
  base::Status invalid_path;  // ok unless the path names no place inside the root
};

// Decides whether existing rows' files are there: a row is present only when
// its path names a regular file that, links resolved, lies inside the
// repository's storage root.
class PresenceCheck {
 public:
  // The owner checks ask `registry`, which outlives the check.
  PresenceCheck(repository::Registry& registry, uint64_t repo_id, orm::Conn& catalogue,
                std::string root, std::string storage_root)
      : registry_(registry),
        repo_id_(repo_id),
        catalogue_(catalogue),
        root_(std::move(root)),
        storage_root_(std::move(storage_root)) {}

  // Whether the row's file is missing; logs nothing. An error ends the run.
  base::StatusOr<Presence> Examine(const models::RepoISO& row) const {
    base::StatusOr<std::string> abs =
        records::resolveRepoISOAbsPath(registry_, catalogue_, root_, row);
    if (!abs.ok()) return Presence{true, abs.status()};
    // Nothing there, a path through a file ("a.iso/x.iso") or a link loop is
    // missing, as are directories, FIFOs, devices and sockets (no image
    // files); failing here would fail every later run as well.
    ASSIGN_OR_RETURN(records::RecordFileState file,
                     records::examineRecordFile(registry_, storage_root_, root_, *abs));
    if (!file.out_of_root.ok()) return Presence{true, file.out_of_root};
    return Presence{file.kind != records::RecordFileState::kFile, base::Status::Ok()};
  }

  // Logs the "invalid row path treated as missing" line of a row whose
  // presence says so.
  void LogIfInvalid(const models::RepoISO& row, const Presence& presence) const {
    if (presence.invalid_path.ok()) return;
    base::Log(base::StrFormat("%s: invalid row path treated as missing repo=%" PRIu64
                              " row_id=%" PRIu64 " path=%s error=%s",
                              kIncrementalReindexName, repo_id_, row.ID,
                              base::Quote(row.Path).c_str(),
                              presence.invalid_path.message().c_str()));
  }

 private:
  repository::Registry& registry_;
  uint64_t repo_id_;
  orm::Conn& catalogue_;
  std::string root_;
  std::string storage_root_;
};

std::string withoutLeadingSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

// The presence of each row's file as found with no lock held: by id, the
// path it was found for and what was found, or the failure that will end the
// run when the row's flag is decided.
using FoundPresence =
    std::unordered_map<uint64_t, std::pair<std::string, base::StatusOr<Presence>>>;

// Looks at every row's file with no lock held, so that the lock is held only
// for the rows that changed meanwhile; stops at the first row whose file
// cannot be looked at (nothing after it is decided then).
base::StatusOr<FoundPresence> presenceBeforeLock(orm::DB& db, const PresenceCheck& presence) {
  ASSIGN_OR_RETURN(std::vector<models::RepoISO> rows, db.Find<models::RepoISO>());
  FoundPresence found;
  found.reserve(rows.size());
  for (models::RepoISO& row : rows) {
    base::StatusOr<Presence> found_now = presence.Examine(row);
    const bool failed = !found_now.ok();
    found.emplace(row.ID, std::make_pair(std::move(row.Path), std::move(found_now)));
    if (failed) break;
  }
  return found;
}

// Refreshes the missing flag of every existing row, in the loaded order,
// counting the changes: as found before the lock for a row whose path is the
// one looked at then and that no operation changed since, looked at again
// otherwise. A row whose path names no place inside the root is logged here.
std::optional<ReindexFailure> refreshMissingFlags(orm::DB& db, const PresenceCheck& presence,
                                                  const FoundPresence& before,
                                                  const std::set<std::string>& changed,
                                                  std::vector<models::RepoISO>& existing,
                                                  IncrementalReindexCounts& counts) {
  for (models::RepoISO& row : existing) {
    const bool was_missing = row.IsMissing;
    const auto seen = before.find(row.ID);
    const bool still = seen != before.end() && seen->second.first == row.Path &&
                       changed.count(withoutLeadingSlashes(row.Path)) == 0;
    base::StatusOr<Presence> found = still ? seen->second.second : presence.Examine(row);
    if (!found.ok()) return failedAt(ReindexStep::kCheckPresence, found.status());
    presence.LogIfInvalid(row, *found);
    base::Status updated = records::updateRepoISOMissingFlag(db, &row, found->missing);
    if (!updated.ok()) return failedAt(ReindexStep::kUpdateMissingFlag, updated);
    if (!was_missing && row.IsMissing) ++counts.missing_marked;
    if (was_missing && !row.IsMissing) ++counts.missing_recovered;
  }
  return std::nullopt;
}

// The scanned records whose path text no existing row holds, in scan order,
// less the changed paths where nothing is now.
std::vector<models::RepoISO> newRecords(const std::vector<models::RepoISO>& existing,
                                        std::vector<models::RepoISO>& scanned,
                                        const std::set<std::string>& changed,
                                        const std::string& root) {
  std::unordered_set<std::string_view> known;
  known.reserve(existing.size());
  for (const models::RepoISO& row : existing) known.insert(row.Path);
  std::vector<models::RepoISO> fresh;
  for (models::RepoISO& rec : scanned) {
    if (known.count(rec.Path) > 0) continue;
    if (changed.count(rec.Path) > 0 && !scannableISOAt(root, rec.Path)) continue;
    fresh.push_back(std::move(rec));
  }
  return fresh;
}

// The rows that name a changed path: committed while the scan ran, they
// stay as they are. Their paths go to *held.
base::Status rowsNamingChanged(orm::DB& db, const std::set<std::string>& changed, KeptRows* kept,
                               std::unordered_set<std::string>* held) {
  for (const std::string& rel : changed) {
    ASSIGN_OR_RETURN(std::vector<models::RepoISO> rows,
                     db.Find<models::RepoISO>("path = ? OR path = ?",
                                              {orm::ToValue(rel), orm::ToValue("/" + rel)}, ""));
    for (const models::RepoISO& row : rows) kept->ids.push_back(row.ID);
    if (!rows.empty()) held->insert(rel);
  }
  return base::Status::Ok();
}

// Leaves out of `list` (or `records`) what the exclusions of `repo` leave
// out now and, with `basic` (whose catalogue lock the caller holds too),
// the files whose basic records it takes over (their ids to *kept when
// given): they are recorded already.
template <typename List>
base::Status dropNotOurs(repository::Registry& registry, const models::Repository& repo,
                         const repository::RepoDatabase& repo_db,
                         const std::optional<repository::RepoDatabase>& basic, List* list,
                         std::vector<uint64_t>* kept) {
  RETURN_IF_ERROR(dropNowExcluded(registry, repo, repo_db, list));
  if (!basic) return base::Status::Ok();
  ASSIGN_OR_RETURN(std::unordered_set<std::string> recorded,
                   handOverBasicRecords(registry, *basic, repo_db, kept));
  dropRecorded(recorded, list);
  return base::Status::Ok();
}

// The full run's reconciliation under the catalogue lock (and the basic
// repository's with `basic`): the rows that name a path changed while the
// scan ran are kept, with their ids, as are the basic repository's rows in
// other repositories' trees whose file is there (its scan leaves those trees
// out); what the repository's exclusions leave out now, or the basic
// repository records, leaves the list, and *list is what the rebuild stores
// besides them.
base::Status reconcileFullScan(repository::Registry& registry, const records::CatalogueLock& lock,
                               const models::Repository& repo,
                               const repository::RepoDatabase& repo_db,
                               const std::optional<repository::RepoDatabase>& basic,
                               const records::ScanWindow& window, ScannedISOList* list,
                               KeptRows* kept) {
  RETURN_IF_ERROR(lock.CheckNotRetired(repo.ID));
  const std::set<std::string> changed = changedRelPaths(repo_db.root, window.Changed());
  std::unordered_set<std::string> held;
  RETURN_IF_ERROR(rowsNamingChanged(*repo_db.db, changed, kept, &held));
  ASSIGN_OR_RETURN(std::vector<uint64_t> elsewhere, basicRowsInOtherTrees(registry, repo, repo_db));
  kept->ids.insert(kept->ids.end(), elsewhere.begin(), elsewhere.end());
  *list = reconcileScan(std::move(*list), changed, held, repo_db.root);
  // After the reconciliation: a changed path it adds may lie in another
  // repository's tree (a move between the two notes its path in both).
  return dropNotOurs(registry, repo, repo_db, basic, list, &kept->ids);
}

bool lacksMetadata(const models::RepoISO& row) {
  return base::TrimASCIISpace(row.MD5).empty() || row.SizeBytes <= 0;
}

// The catalogue steps of the incremental run: the scan and a first look at
// the rows' files with no lock held, then under the catalogue lock the
// rows as they are, their flags and the new rows. Fills `existing` (flags
// refreshed) and `fresh` (inserted).
std::optional<ReindexFailure> updateCatalogue(repository::Registry& registry,
                                              const models::Repository& repo,
                                              const repository::RepoDatabase& repo_db,
                                              std::vector<models::RepoISO>& existing,
                                              std::vector<models::RepoISO>& fresh,
                                              IncrementalReindexCounts& counts) {
  constexpr const char* op = kIncrementalReindexName;
  const records::ScanWindow window(registry, repo_db.db_path);
  const Clock::time_point scan_start = Clock::now();
  base::StatusOr<std::vector<models::RepoISO>> scanned =
      collectRepositoryISORecords(registry, repo, repo_db);
  if (!scanned.ok()) return failedAt(ReindexStep::kScan, scanned.status());
  counts.scanned = static_cast<int64_t>(scanned->size());
  base::Log(base::StrFormat("%s: collect done repo=%" PRIu64 " scanned=%lld elapsed=%s", op,
                            repo.ID, static_cast<long long>(counts.scanned),
                            since(scan_start).c_str()));

  base::StatusOr<std::string> storage_root = repository::storageRootOf(repo);
  if (!storage_root.ok()) return failedAt(ReindexStep::kCheckPresence, storage_root.status());
  const PresenceCheck presence(registry, repo.ID, *repo_db.db, repo_db.root, *storage_root);
  base::StatusOr<FoundPresence> before = presenceBeforeLock(*repo_db.db, presence);
  if (!before.ok()) return failedAt(ReindexStep::kLoadRows, before.status());

  base::StatusOr<std::optional<repository::RepoDatabase>> basic =
      basicCatalogueAround(registry, repo, repo_db.root);
  if (!basic.ok()) return failedAt(ReindexStep::kScan, basic.status());
  const records::CatalogueLock catalogue = lockWithBasic(registry, repo_db.db_path, *basic);
  const Clock::time_point load_start = Clock::now();
  auto rows = repo_db.db->Find<models::RepoISO>();
  if (!rows.ok()) return failedAt(ReindexStep::kLoadRows, rows.status());
  existing = std::move(rows).value();
  counts.existing = static_cast<int64_t>(existing.size());
  base::Log(base::StrFormat("%s: loaded existing rows repo=%" PRIu64 " total=%lld elapsed=%s", op,
                            repo.ID, static_cast<long long>(counts.existing),
                            since(load_start).c_str()));

  const std::set<std::string> changed = changedRelPaths(repo_db.root, window.Changed());
  if (auto failure =
          refreshMissingFlags(*repo_db.db, presence, *before, changed, existing, counts)) {
    return failure;
  }

  if (base::Status dropped = dropNotOurs(registry, repo, repo_db, *basic, &*scanned, nullptr);
      !dropped.ok()) {
    return failedAt(ReindexStep::kScan, dropped);
  }
  fresh = newRecords(existing, *scanned, changed, repo_db.root);
  if (fresh.empty()) return std::nullopt;
  const Clock::time_point insert_start = Clock::now();
  if (base::Status inserted = repo_db.db->InsertBatch(fresh); !inserted.ok()) {
    return ReindexFailure{ReindexStep::kInsertNew, inserted, {.new_records = fresh.size()}};
  }
  base::Log(base::StrFormat("%s: inserted new rows repo=%" PRIu64 " total_new=%zu elapsed=%s", op,
                            repo.ID, fresh.size(), since(insert_start).c_str()));
  return std::nullopt;
}

// RunFullReindex but for the blame of a retirement.
FullReindexResult runFullReindex(repository::Registry& registry,
                                 const records::IntentJournal& journal,
                                 const models::Repository& repo,
                                 const repository::RepoDatabase& repo_db) {
  constexpr const char* op = kFullReindexName;
  FullReindexResult result;
  result.root = repo_db.root;
  result.db_path = repo_db.db_path;
  // The compact list keeps a large tree small in memory from scan to pipeline.
  ScannedISOList records;
  {
    // The scan runs with no lock held; the window tells what changed meanwhile.
    const records::ScanWindow window(registry, repo_db.db_path);
    base::Log(base::StrFormat("%s: collect stage start id=%" PRIu64 " root=%s", op, repo.ID,
                              base::Quote(repo_db.root).c_str()));
    const Clock::time_point scan_start = Clock::now();
    base::StatusOr<ScannedISOList> scanned = collectRepositoryISOList(registry, repo, repo_db);
    if (!scanned.ok()) {
      result.failure = failedAt(ReindexStep::kScan, scanned.status());
      return result;
    }
    records = std::move(scanned).value();
    base::Log(base::StrFormat("%s: collect stage done id=%" PRIu64 " records=%zu elapsed=%s", op,
                              repo.ID, records.Size(), since(scan_start).c_str()));

    base::StatusOr<std::optional<repository::RepoDatabase>> basic =
        basicCatalogueAround(registry, repo, repo_db.root);
    if (!basic.ok()) {
      result.failure = failedAt(ReindexStep::kRebuild, basic.status());
      return result;
    }
    const records::CatalogueLock catalogue = lockWithBasic(registry, repo_db.db_path, *basic);
    KeptRows kept;
    if (base::Status reconciled =
            reconcileFullScan(registry, catalogue, repo, repo_db, *basic, window, &records, &kept);
        !reconciled.ok()) {
      result.failure = failedAt(ReindexStep::kRebuild, reconciled);
      return result;
    }
    base::Log(base::StrFormat("%s: rebuild stage start id=%" PRIu64 " db=%s records=%zu", op,
                              repo.ID, base::Quote(repo_db.db_path).c_str(), records.Size()));
    const Clock::time_point rebuild_start = Clock::now();
    if (base::Status rebuilt = rebuildRepoISOIndex(repo_db.db, records, kept); !rebuilt.ok()) {
      result.failure = failedAt(ReindexStep::kRebuild, rebuilt);
      return result;
    }
    base::Log(base::StrFormat("%s: rebuild stage done id=%" PRIu64 " elapsed=%s", op, repo.ID,
                              since(rebuild_start).c_str()));
  }

  result.indexed = static_cast<int64_t>(records.Size());
  StartAsyncPostIndexNormalizationOfScan(registry, journal, repo.ID, repo_db.db, repo_db.root,
                                         std::move(records));
  return result;
}

}  // namespace

FullReindexResult RunFullReindex(repository::Registry& registry,
                                 const records::IntentJournal& journal,
                                 const models::Repository& repo,
                                 const repository::RepoDatabase& repo_db) {
  const base::HeavyWorkGate::Turn turn = base::HeavyWorkGate::Global().Enter();
  FullReindexResult result = runFullReindex(registry, journal, repo, repo_db);
  blameRetirement(registry, repo, repo_db, result.failure);
  return result;
}

IncrementalReindexResult RunIncrementalReindex(repository::Registry& registry,
                                               const records::IntentJournal& journal,
                                               const models::Repository& repo,
                                               const repository::RepoDatabase& repo_db) {
  const base::HeavyWorkGate::Turn turn = base::HeavyWorkGate::Global().Enter();
  IncrementalReindexResult result;
  result.root = repo_db.root;
  result.db_path = repo_db.db_path;
  IncrementalReindexCounts& counts = result.counts;
  std::vector<models::RepoISO> existing;
  std::vector<models::RepoISO> fresh;
  result.failure = updateCatalogue(registry, repo, repo_db, existing, fresh, counts);
  blameRetirement(registry, repo, repo_db, result.failure);
  if (result.failure) return result;
  counts.inserted = static_cast<int64_t>(fresh.size());

  std::vector<models::RepoISO> lacking;
  for (const models::RepoISO& row : existing) {
    if (row.IsMissing) {
      ++counts.missing_total;
    } else if (lacksMetadata(row)) {
      lacking.push_back(row);
    }
  }
  counts.missing_meta = static_cast<int64_t>(lacking.size());

  if (!fresh.empty())
    StartAsyncPostIndexNormalization(registry, journal, repo.ID, repo_db.db, repo_db.root, fresh);
  if (!lacking.empty())
    StartAsyncMetadataBackfill(registry, repo.ID, repo_db.db, repo_db.root, lacking);
  return result;
}

}  // namespace normalization
