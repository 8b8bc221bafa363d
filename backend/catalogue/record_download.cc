/*
 * Prepares a download. OpenRecordScope finds the repository, its database and the record. The
 * record's path is resolved inside the repository root, and then the storage root is resolved.
 * openRecordFile examines and opens the file in one call and writes the descriptor into
 * out.opened. What it finds sets the record's missing flag through flagged: the flag is set when
 * nothing or no regular file is there, and cleared for a file. A result without failure carries
 * the opened file, its path and the record.
 */
#include "catalogue/record_download.h"

#include <array>
#include <utility>

#include "catalogue/record_scope.h"
#include "records/owned_record_path.h"
#include "records/record_file.h"
#include "records/repoiso_missing_flag.h"
#include "repository/repo_runtime_db.h"
#include "repository/storage_root.h"

namespace catalogue {
namespace {

// The record's missing flag set to `missing`; the download stops at `step`
// when the file is no file to serve, or when the flag could not be stored.
RecordDownload flagged(RecordDownload out, const repository::RepoDatabase& repo_db, bool missing,
                       DownloadStep step) {
  // The flag is written in every case, so a found file also clears a flag left from earlier.
  base::Status st = records::updateRepoISOMissingFlag(*repo_db.db, &out.record, missing);
  // Only a found file with its flag stored ends without failure. A missing file always stops at
  // its step, with an ok cause when storing the flag worked.
  if (!missing && st.ok()) return out;
  return base::stoppedAt(std::move(out), step, std::move(st));
}

}  // namespace

RecordDownload OpenRecordDownload(repository::Registry& registry, std::string_view repo_text,
                                  std::string_view iso_text) {
  RecordDownload out;
  RecordScope scope;
  if (auto failed = OpenRecordScope(registry, repo_text, iso_text, /*with_info=*/false, &scope)) {
    using Step = DownloadStep;
    // No metadata row is read: kRepoInfo cannot come.
    return StoppedInScope(
        std::move(out), *failed,
        std::array{Step::kRepoLookup, Step::kOpenDB, Step::kOpenDB, Step::kRecordLookup});
  }
  out.record = scope.record;
  const repository::RepoDatabase& repo_db = scope.repo_db;

  base::StatusOr<std::string> abs =
      records::resolveRepoISOAbsPath(registry, *repo_db.db, repo_db.root, out.record);
  // A path that does not resolve inside the root stops here, before anything on disk is touched.
  if (!abs.ok()) return base::stoppedAt(std::move(out), DownloadStep::kResolvePath, abs.status());
  out.abs_path = std::move(abs).value();
  base::StatusOr<std::string> storage_root = repository::storageRootOf(scope.repo);
  if (!storage_root.ok()) {
    return base::stoppedAt(std::move(out), DownloadStep::kStorageRoot, storage_root.status());
  }

  base::StatusOr<records::RecordFileState> found =
      records::openRecordFile(registry, *storage_root, repo_db.root, out.abs_path, &out.opened);
  if (!found.ok()) return base::stoppedAt(std::move(out), DownloadStep::kOpenFile, found.status());
  switch (found->kind) {
    case records::RecordFileState::kAbsent:
      return flagged(std::move(out), repo_db, true, DownloadStep::kFileAbsent);
    case records::RecordFileState::kNotFile:
      out = flagged(std::move(out), repo_db, true, DownloadStep::kNotFile);
      // With missing set to true, flagged always returns a failure, so failure is present here and
      // the directory bit can be added to its detail.
      out.failure->detail.directory = found->directory;
      return out;
    case records::RecordFileState::kFile:
      break;
  }
  // A regular file was found, so the flag is cleared, and only a failed write stops at
  // kClearMissing.
  return flagged(std::move(out), repo_db, false, DownloadStep::kClearMissing);
}

}  // namespace catalogue
