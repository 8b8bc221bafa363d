/*
 * Refreshes one catalogue record on request. RefreshRecord ensures the metadata row to learn
 * auto_normalize, loads the record, resolves its path and examines the file there. When no regular
 * file lies there, the record is flagged missing and the refresh ends. Otherwise
 * maybeRelocateRepoISOPathByFlags may move the file, and then the new path is resolved and
 * examined again. Refreshing carries the state the helpers share: the latest resolved path, the
 * latest file state and the result being built. storeFindings writes a cleared flag and any
 * unknown size or digest in one update, then reads the record back.
 */
#include "catalogue/record_refresh.h"

#include <utility>

#include "base/step_outcome.h"
#include "base/strings.h"
#include "models/repo_info.h"
#include "normalization/file_md5.h"
#include "orm/value.h"
#include "records/owned_record_path.h"
#include "records/record_file.h"
#include "records/record_metadata.h"
#include "records/relocation.h"
#include "records/repoiso_missing_flag.h"
#include "repository/repo_info_meta.h"
#include "repository/storage_root.h"

namespace catalogue {
namespace {

// The refresh as it goes: the file examined last and where it is.
struct Refreshing {
  // These three are held by reference, so a Refreshing must not outlive the call that built it.
  repository::Registry& registry;
  const models::Repository& repo;
  const repository::RepoDatabase& repo_db;
  std::string storage_root;
  std::string source;
  records::RecordFileState file;
  // The result is built in place and moved out at every exit.
  RecordRefresh out;
};

// Resolves the record's path into `r.source`.
std::optional<RefreshFailure> resolveSource(Refreshing& r, RefreshStep step) {
  base::StatusOr<std::string> source =
      records::resolveRepoISOAbsPath(r.registry, *r.repo_db.db, r.repo_db.root, r.out.record);
  // The step is passed in, so the same helper reports kSourcePath before a relocation and
  // kRelocatedPath after one.
  if (!source.ok()) return RefreshFailure{step, source.status()};
  r.source = std::move(source).value();
  return std::nullopt;
}

// Examines the file at `r.source` into `r.file`.
std::optional<RefreshFailure> examineSource(Refreshing& r, RefreshStep step) {
  base::StatusOr<records::RecordFileState> file =
      records::examineRecordFile(r.registry, r.storage_root, r.repo_db.root, r.source);
  if (!file.ok()) return RefreshFailure{step, file.status()};
  r.file = std::move(file).value();
  return std::nullopt;
}

// When no regular file lies where the record says: flags it missing and
// tells why. False when there is a file.
bool flagWhenMissing(Refreshing& r) {
  if (r.file.kind == records::RecordFileState::kFile) return false;
  if (r.file.kind == records::RecordFileState::kAbsent) {
    r.out.missing = MissingReason::kAbsent;
  } else {
    // Something is there but it is no regular file: either a directory or some other kind.
    r.out.missing = r.file.directory ? MissingReason::kDirectory : MissingReason::kNotFile;
  }
  // A failed write still returns true, so the caller stops with both the reason and the failure
  // set.
  base::Status st = records::updateRepoISOMissingFlag(*r.repo_db.db, &r.out.record, true);
  if (!st.ok()) r.out.failure = RefreshFailure{RefreshStep::kMarkMissing, st};
  return true;
}

// The step of a relocation's failure.
RefreshFailure relocationFailure(const base::Status& status) {
  // A record deleted during the relocation becomes kRecordGone with no cause; any other error
  // becomes kRelocate.
  if (records::isRecordGone(status)) return {RefreshStep::kRecordGone, {}};
  return {RefreshStep::kRelocate, status};
}

// Clears the missing flag and fills in an unknown size or digest, then
// reads the record back.
RecordRefresh storeFindings(Refreshing& r) {
  models::RepoISO& record = r.out.record;
  orm::Assignments sets;
  if (record.IsMissing) sets.emplace_back("is_missing", false);
  // A size of zero or less counts as unknown; for example, a record stored with 0 gets the
  // examined size.
  r.out.size_updated = record.SizeBytes <= 0;
  if (r.out.size_updated) sets.emplace_back("size_bytes", r.file.size);
  // A digest made only of whitespace also counts as unknown.
  r.out.md5_updated = base::TrimUnicodeSpace(record.MD5).empty();
  if (r.out.md5_updated) {
    // Opened beneath the storage root: what was examined is what is read.
    base::StatusOr<std::string> digest =
        normalization::calculateRepoISOFileMD5(r.storage_root, r.source);
    if (!digest.ok())
      return base::stoppedAt(std::move(r.out), RefreshStep::kDigest, digest.status());
    sets.emplace_back("md5", *digest);
  }
  // When there is nothing to write, the record is returned as loaded, with no update and no
  // reload.
  if (sets.empty()) return std::move(r.out);
  base::Status stored =
      records::storeExaminedMetadata(r.registry, *r.repo_db.db, r.repo_db.root, record, sets);
  // This is checked before the general error, so a record deleted meanwhile reports kRecordGone
  // rather than kStore.
  if (records::isRecordGone(stored))
    return base::stoppedAt(std::move(r.out), RefreshStep::kRecordGone);
  if (!stored.ok()) return base::stoppedAt(std::move(r.out), RefreshStep::kStore, stored);
  // The record is read back so the result shows what is stored, not the local copy that was
  // edited.
  base::StatusOr<models::RepoISO> reloaded = r.repo_db.db->FindByKey<models::RepoISO>(record.ID);
  // Deleted by another request right after the update.
  if (reloaded.status().IsNotFound())
    return base::stoppedAt(std::move(r.out), RefreshStep::kRecordGone);
  if (!reloaded.ok())
    return base::stoppedAt(std::move(r.out), RefreshStep::kReload, reloaded.status());
  record = std::move(reloaded).value();
  return std::move(r.out);
}

}  // namespace

RecordRefresh RefreshRecordOnRequest(repository::Registry& registry,
                                     const records::IntentJournal& journal,
                                     const models::Repository& repo,
                                     std::optional<uint64_t> iso_id) {
  base::StatusOr<repository::RepoDatabase> repo_db = repository::openRepoScopedDB(registry, repo);
  if (!repo_db.ok())
    return base::stoppedAt(RecordRefresh{}, RefreshStep::kOpenDB, repo_db.status());
  return RefreshRecord(registry, journal, repo, *repo_db, iso_id);
}

RecordRefresh RefreshRecord(repository::Registry& registry, const records::IntentJournal& journal,
                            const models::Repository& repo, const repository::RepoDatabase& repo_db,
                            std::optional<uint64_t> iso_id) {
  // storage_root, source, file and out start empty; the helpers fill them in before they are read.
  Refreshing r{registry, repo, repo_db, {}, {}, {}, {}};
  base::StatusOr<models::RepoInfo> info =
      repository::EnsureRepoInfoFromRepository(*repo_db.db, repo);
  if (!info.ok()) return base::stoppedAt(std::move(r.out), RefreshStep::kRepoInfo, info.status());
  r.out.auto_normalize = info->AutoNormalize;
  // A nullopt id becomes NotFound without touching the database, so it stops at kLookup just like
  // an absent id.
  base::StatusOr<models::RepoISO> loaded =
      iso_id ? repo_db.db->FindByKey<models::RepoISO>(*iso_id)
             : base::StatusOr<models::RepoISO>(base::NotFoundError("record not found"));
  if (!loaded.ok()) return base::stoppedAt(std::move(r.out), RefreshStep::kLookup, loaded.status());
  r.out.record = std::move(loaded).value();

  // The path is resolved before the storage root, so a record whose path leaves the root stops at
  // kSourcePath.
  if ((r.out.failure = resolveSource(r, RefreshStep::kSourcePath))) return std::move(r.out);
  base::StatusOr<std::string> storage_root = repository::storageRootOf(repo);
  if (!storage_root.ok()) {
    return base::stoppedAt(std::move(r.out), RefreshStep::kStorageRoot, storage_root.status());
  }
  r.storage_root = std::move(storage_root).value();
  if ((r.out.failure = examineSource(r, RefreshStep::kExamine))) return std::move(r.out);
  if (flagWhenMissing(r)) return std::move(r.out);

  // This is reached only when a regular file was found, and auto_normalize is passed on to the
  // relocation.
  r.out.relocation =
      maybeRelocateRepoISOPathByFlags(registry, journal, *repo_db.db, repo.ID, repo_db.root,
                                      &r.out.record, r.source, r.out.auto_normalize);
  // A failed relocation keeps its result in out.relocation next to the failure.
  if (!r.out.relocation.status.ok()) {
    r.out.failure = relocationFailure(r.out.relocation.status);
    return std::move(r.out);
  }
  // After a move the stored path has changed, so the file is resolved and examined at its new
  // place before anything is filled in.
  if (r.out.relocation.moved) {
    if ((r.out.failure = resolveSource(r, RefreshStep::kRelocatedPath)) ||
        (r.out.failure = examineSource(r, RefreshStep::kExamineRelocated))) {
      return std::move(r.out);
    }
    if (flagWhenMissing(r)) {
      r.out.relocated_missing = true;
      return std::move(r.out);
    }
  }
  return storeFindings(r);
}

}  // namespace catalogue
