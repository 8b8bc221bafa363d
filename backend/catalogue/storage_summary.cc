/*
 * Summarizes one repository's storage. It opens the database and runs three record queries: the
 * count, the count with a known size, and the sum of those sizes. It then reads the free and total
 * space of the file system holding the root. Each failing step stops the summary there with its
 * step, keeping what was already filled.
 */
#include "catalogue/storage_summary.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/system_text.h"
#include "records/catalogue_queries.h"
#include "repository/repo_runtime_db.h"

namespace catalogue {
namespace {

struct FileSystemSpace {
  int64_t available_bytes = 0;
  int64_t total_bytes = 0;
};

// Capacity of the file system holding `path`. Block counts are in units of
// the fragment size; file systems that leave it zero count in blocks.
base::StatusOr<FileSystemSpace> FileSystemSpaceOf(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return base::IOError(base::ErrnoText(errno));
  // For example, f_frsize 0 and f_bsize 4096 with f_blocks 1000 give a total of 4096000 bytes.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  FileSystemSpace out;
  out.available_bytes = static_cast<int64_t>(static_cast<uint64_t>(st.f_bavail) * unit);
  out.total_bytes = static_cast<int64_t>(static_cast<uint64_t>(st.f_blocks) * unit);
  return out;
}

// `value` into *out, or the summary stopped at `step`.
bool take(StorageSummary& summary, base::StatusOr<int64_t> value, StorageSummaryStep step,
          int64_t* out) {
  if (!value.ok()) {
    summary = base::stoppedAt(std::move(summary), step, value.status());
    return false;
  }
  *out = *value;
  return true;
}

}  // namespace

StorageSummary SummarizeStorage(repository::Registry& registry, const models::Repository& repo) {
  using Step = StorageSummaryStep;
  StorageSummary out;
  base::StatusOr<repository::RepoDatabase> repo_db = repository::openRepoScopedDB(registry, repo);
  if (!repo_db.ok()) return base::stoppedAt(std::move(out), Step::kOpenDB, repo_db.status());
  out.root = repo_db->root;
  out.db_path = repo_db->db_path;
  orm::DB& db = *repo_db->db;
  // The || chain short-circuits: the first failing query has already set out.failure inside take,
  // and the later queries do not run.
  if (!take(out, records::CountRecords(db), Step::kCount, &out.iso_count) ||
      !take(out, records::CountRecordsOfKnownSize(db), Step::kCountKnown, &out.size_known_count) ||
      !take(out, records::SumKnownRecordSizes(db), Step::kSumSizes, &out.total_size_bytes)) {
    return out;
  }
  base::StatusOr<FileSystemSpace> space = FileSystemSpaceOf(out.root);
  if (!space.ok()) return base::stoppedAt(std::move(out), Step::kStatFS, space.status());
  out.available_bytes = space->available_bytes;
  out.disk_total_bytes = space->total_bytes;
  // Counts records without a known size; for example, 10 records with 7 known give 3. A known
  // count above the total yields 0 rather than a negative number.
  out.size_missing_count = std::max<int64_t>(out.iso_count - out.size_known_count, 0);
  return out;
}

}  // namespace catalogue
