// The normalization pipeline: runs its steps over a list of catalogue records
// of one repository in a background worker and reports through
// "NormalizePipeline: ..." log lines only.
//
// This header is the entry point for callers: it also brings in the steps,
// the classification by the default rule book and the file digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/repoiso.h"
#include "normalization/file_md5.h"
#include "normalization/os_rule_guess.h"
#include "normalization/pipeline_steps.h"
#include "normalization/repo_scan.h"
#include "orm/conn.h"
#include "orm/db.h"
#include "records/intent_journal.h"
#include "repository/registry.h"

namespace normalization {

// What one run of a pipeline counted.
struct PipelineSummary {
  int64_t total = 0;
  int64_t record_failed = 0;                     // records with at least one failed step
  std::map<std::string, int64_t> step_failures;  // failures per step name
};

// When the row updates of the size and digest steps are stored: once that
// many records have updates waiting, or once the oldest waiting update is
// that old, whichever comes first, and at the end of the run. A kill loses
// at most the updates still waiting; a later run finds those sizes and
// digests unknown and fills them in again.
struct PipelineBatchLimits {
  int64_t max_records = 500;
  std::chrono::milliseconds max_age{200};
};

// Steps in running order and the interval of the progress lines. Copying a
// pipeline shares its (stateless) steps.
class Pipeline {
 public:
  // Over the repositories of `registry`, which the pipeline and its copies
  // keep.
  Pipeline(std::shared_ptr<repository::Registry> registry,
           std::vector<std::shared_ptr<const RecordStep>> steps, int64_t progress_interval);

  std::vector<std::string> StepNames() const;
  int64_t progressInterval() const { return progress_interval_; }

  void setBatchLimits(PipelineBatchLimits limits) { batch_limits_ = limits; }

  // Runs every step on each record in list order, on the calling thread,
  // logging the start, failure, progress and done lines. A failing step does
  // not stop later steps or records. The relocation writes each record's row
  // as it moves the file; the size and digest updates are stored in batches
  // (see PipelineBatchLimits). An update that fails when its batch is stored
  // is logged and counted then, as the step's failure.
  PipelineSummary Run(uint64_t repo_id, orm::DB& repo_db, const std::string& root,
                      std::vector<models::RepoISO> records) const;
  // The same over a stored scan list, each record built as its turn comes.
  PipelineSummary Run(uint64_t repo_id, orm::DB& repo_db, const std::string& root,
                      const ScannedISOList& list) const;

  // Test seam: Run ends right after that many records, leaving the updates
  // not yet stored unwritten and logging no done line, as a process killed
  // at that point would.
  void stopAfterRecordsForTest(int64_t records) { stop_after_for_test_ = records; }

  // Logs "skipped ... reason=no records" for an empty list and starts
  // nothing; otherwise copies the records and starts one worker (through
  // base::Tracker::Global()) running Run. The worker keeps its copy of
  // `repo_db` and drops it when done, so the handle closes after its last
  // user; its memory counts as heavy work's (base::HeavyWorkGate::Hold)
  // until it ends. Returns at once.
  void startAsync(uint64_t repo_id, std::shared_ptr<orm::DB> repo_db, std::string root,
                  const std::vector<models::RepoISO>& records) const;
  // The same over a stored scan list, which the worker takes over.
  void startAsync(uint64_t repo_id, std::shared_ptr<orm::DB> repo_db, std::string root,
                  ScannedISOList list) const;

 private:
  // False (after logging why) when there is nothing to start.
  static bool startable(uint64_t repo_id, bool no_records, const std::shared_ptr<orm::DB>& repo_db);
  PipelineSummary RunEach(uint64_t repo_id, orm::DB& repo_db, const std::string& root,
                          int64_t total, const std::function<models::RepoISO&(int64_t)>& at) const;

  std::shared_ptr<repository::Registry> registry_;
  std::vector<std::shared_ptr<const RecordStep>> steps_;
  int64_t progress_interval_;
  PipelineBatchLimits batch_limits_;
  int64_t stop_after_for_test_ = -1;
};

// "os-relocation", "file-size-backfill", "md5-backfill", interval 20; the
// relocations are recorded in `journal` first (null: not recorded), which
// is copied; over the repositories of `registry`.
Pipeline newDefaultPipeline(std::shared_ptr<repository::Registry> registry,
                            const records::IntentJournal* journal);
// "file-size-backfill", "md5-backfill", interval 20.
Pipeline newMetadataPipeline(std::shared_ptr<repository::Registry> registry);

// Start the post-index (default) or the metadata pipeline over `records`
// (as stored, each with its id) in the background. The records are copied
// before the call returns; `repo_db` is an open handle on the repository's
// database (repository::openRepoScopedDB), kept by the worker until it ends;
// `root` is the repository's absolute root. The relocations are recorded in
// `journal` (copied); the worker keeps `registry`.
void StartAsyncPostIndexNormalization(repository::Registry& registry,
                                      const records::IntentJournal& journal, uint64_t repo_id,
                                      std::shared_ptr<orm::DB> repo_db, const std::string& root,
                                      const std::vector<models::RepoISO>& records);
// The post-index pipeline over the list a full re-index has just stored
// (each record with its id), taken over by the worker.
void StartAsyncPostIndexNormalizationOfScan(repository::Registry& registry,
                                            const records::IntentJournal& journal, uint64_t repo_id,
                                            std::shared_ptr<orm::DB> repo_db,
                                            const std::string& root, ScannedISOList list);
void StartAsyncMetadataBackfill(repository::Registry& registry, uint64_t repo_id,
                                std::shared_ptr<orm::DB> repo_db, const std::string& root,
                                const std::vector<models::RepoISO>& records);

// The post-index pipeline's step names in order:
// {"os-relocation", "file-size-backfill", "md5-backfill"}.
std::vector<std::string> DefaultStepNames();

}  // namespace normalization
