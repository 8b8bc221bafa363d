// The two stages of a merge transfer: the flow moves every catalogue record
// of a source repository, with its file, into a target repository at the
// same relative path; the clean-up then removes the emptied source. Both run
// in the background worker of one merge task (transfer/merge_tasks.h),
// write no log lines and report through their results and the progress
// callback.
//
// Each record goes by records::TransferRecord, which keeps a committed record
// naming the file at every moment (no crash, kill or failure leaves a file
// that no record names); the flow maps the step a record stopped at to its
// counters and failure texts. The record's stored path names both the file
// and the new record. The journal (records/operation_intent.h) takes the
// intents of the records a batch at a time, one commit for the batch, before
// the first of them moves; start-up recovers each as a transfer of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "json/json.h"
#include "models/repository.h"
#include "records/intent_journal.h"
#include "repository/registry.h"

namespace transfer {

// The number of failure texts a flow result keeps; later failures are only
// counted.
inline constexpr int maxMergeFailureMessages = 30;

// One progress report of the flow.
struct RepoMergeProgress {
  int64_t Processed = 0;    // records handled so far
  int64_t Total = 0;        // records of the source read at the start
  std::string CurrentPath;  // trimmed path of the record in hand; empty first and last
  std::string CurrentStep;  // "start", "checking", "moving-file", an outcome, "done"
};

// Receives each report; may be empty (then nothing is reported).
using RepoMergeProgressCallback = std::function<void(const RepoMergeProgress&)>;

// What the flow did (JSON keys in field order; "failures" left out when empty).
struct RepoMergeFlowResult {
  uint64_t SourceRepoID = 0;
  uint64_t TargetRepoID = 0;
  std::string SourceRootPath;  // set once both databases are open
  std::string TargetRootPath;
  int64_t SourceTotal = 0;  // source records read at the start
  int64_t Processed = 0;    // each record counts once, whatever its outcome
  int64_t Merged = 0;
  int64_t SkippedRecordExists = 0;      // the target catalogues the path already
  int64_t SkippedTargetFileExists = 0;  // a file, directory or link holds the target path
  int64_t SkippedSourceMissing = 0;     // source file absent or not a regular file
  int64_t Failed = 0;
  int64_t SourceRemaining = 0;        // records left in the source after the pass
  std::vector<std::string> Failures;  // the first maxMergeFailureMessages texts
};

// What the clean-up did (JSON keys in field order).
struct RepoMergeCleanupResult {
  uint64_t SourceRepoID = 0;
  bool SourceRepoBasic = false;  // the basic flag of the row handed in
  int64_t SourceRemaining = 0;
  bool SourceRepoProtected = false;  // kept: it is the basic repository
  bool SourceRepoDeleted = false;    // registry row deleted
  bool SourceDBFileDeleted = false;
  bool SourceRootRemoved = false;
  std::string Message;  // one of the three outcome texts; empty on failure
};

json::Value ToJson(const RepoMergeFlowResult& result);
json::Value ToJson(const RepoMergeCleanupResult& result);

// Moves every record of `source_repo` (read once, ascending id) with its file
// into `target_repo`; does not check that the two differ. Per-record outcomes
// are counted in *result and never stop the flow; it stops only with "open
// source repo db failed: ", "open target repo db failed: ", "query source
// repoisos failed: ", "query target repoisos failed: " or "count source
// remaining rows failed: ", each followed by the cause (whose kind is kept).
// *result holds what was done up to a failure in every case. The records'
// transfers are recorded in `journal` first.
base::Status ExecuteRepoMergeFlowWithProgress(repository::Registry& registry,
                                              const records::IntentJournal& journal,
                                              const models::Repository& source_repo,
                                              const models::Repository& target_repo,
                                              const RepoMergeProgressCallback& progress_cb,
                                              RepoMergeFlowResult* result);

// Removes the source repository after a merge when no record is left in it
// and it is not the basic repository (by the basic flag of `source_repo`,
// the row as read when the merge was requested): its registry row, its
// database file, and its root folder when that is empty (never the home
// root or a device directory itself). The source's catalogue lock is held
// from the count to the end, and the repository retired under it before it
// is removed: an add meanwhile either lands before the count (the source
// then stays, with its record) or is refused. The first failure is returned without
// a prefix; a registry row already deleted stays deleted. *result holds what
// was done in every case; its message is empty on failure.
base::Status ExecuteRepoMergeCleanup(repository::Registry& registry,
                                     const models::Repository& source_repo,
                                     RepoMergeCleanupResult* result);

// Whether the directory `path` holds no entry; a path that does not exist
// counts as empty. Another failure is returned.
base::StatusOr<bool> isDirectoryEmpty(const std::string& path);

}  // namespace transfer
