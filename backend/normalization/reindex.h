// The re-index of a repository on request: rebuild its catalogue from its
// directory tree, fully or incrementally, and hand the records to the
// normalization pipelines in the background. Both return once the pipelines
// have been started, not when they have finished.
//
// Each runs in a turn of the heavy work (base/heavy_work.h): the scan's
// records and the catalogue's rows of a large tree are held by a few runs at
// a time, whatever the number of requests; the others wait for their turn.
//
// Both hold the repository's catalogue lock (records/catalogue_lock.h)
// from the scan to the last catalogue write, so two runs on one repository
// never interleave and never store one file twice. Their progress lines go to
// the standard log under the operation's name (kFullReindexName,
// kIncrementalReindexName); a failure is returned, not logged, so that the
// caller writes it together with its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/step_outcome.h"
#include "models/repository.h"
#include "records/intent_journal.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"

namespace normalization {

// The names the two runs write their log lines under.
inline constexpr char kFullReindexName[] = "ForceNormalizeRepo";
inline constexpr char kIncrementalReindexName[] = "ForceNormalizeRepoIncremental";

// The step a re-index stopped at.
enum class ReindexStep {
  kOpenDB,             // the repository database could not be opened (reindex_repo.h)
  kScan,               // the walk of the root
  kRebuild,            // the full run's replacement of the catalogue
  kLoadRows,           // the incremental run's read of the existing records
  kCheckPresence,      // what lies at an existing record's path
  kUpdateMissingFlag,  // storing a record's changed missing flag
  kInsertNew,          // the incremental run's insert of the new records
  kRetired,            // a merge's clean-up removed the repository meanwhile
};

// What a failure carries beside its step and cause.
struct ReindexDetail {
  size_t new_records = 0;  // kInsertNew: how many were to be inserted
};

// Why a re-index stopped: the step and its cause. The catalogue keeps what
// the steps before it wrote (nothing for the full run).
using ReindexFailure = base::StepFailure<ReindexStep, ReindexDetail>;

// The outcome of the full run: the number of records the catalogue now holds,
// and where the repository and its database lie.
struct FullReindexResult {
  std::optional<ReindexFailure> failure;
  std::string root;
  std::string db_path;
  int64_t indexed = 0;
};

// Scans the root of `repo`, opened as `repo_db`, replaces the whole catalogue
// with the files found (new ids, in path order) in one transaction, and
// starts the post-index pipeline over all of them. Files the basic
// repository records are left out, and the basic repository keeps its rows
// in other repositories' trees whose file is there
// (normalization/basic_recorded.h). Logs the collect and rebuild stages.
// The pipeline's relocations are recorded in `journal`.
FullReindexResult RunFullReindex(repository::Registry& registry,
                                 const records::IntentJournal& journal,
                                 const models::Repository& repo,
                                 const repository::RepoDatabase& repo_db);

// The counts of the incremental run.
struct IncrementalReindexCounts {
  int64_t scanned = 0;            // files the scan found
  int64_t existing = 0;           // records before the run
  int64_t missing_marked = 0;     // records whose file went missing
  int64_t missing_recovered = 0;  // records whose file came back
  int64_t missing_total = 0;      // records missing after the run
  int64_t inserted = 0;           // new records
  int64_t missing_meta = 0;       // present records lacking a size or digest
};

// The counts, and where the repository and its database lie.
struct IncrementalReindexResult {
  std::optional<ReindexFailure> failure;
  std::string root;
  std::string db_path;
  IncrementalReindexCounts counts;
};

// Keeps every record; refreshes each one's missing flag (present means a
// regular file inside the storage root, links resolved), inserts a record for
// every scanned file whose path no record holds and the basic repository
// does not record, starts the post-index
// pipeline over the new records and the metadata pipeline over present
// records lacking a size or digest. Logs the collect, load and insert steps
// and every record path that cannot be resolved (counted as missing).
IncrementalReindexResult RunIncrementalReindex(repository::Registry& registry,
                                               const records::IntentJournal& journal,
                                               const models::Repository& repo,
                                               const repository::RepoDatabase& repo_db);

}  // namespace normalization
