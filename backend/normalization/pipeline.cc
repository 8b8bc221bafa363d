#include "normalization/pipeline.h"

#include <chrono>
#include <cinttypes>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/heavy_work.h"
#include "base/log.h"
#include "base/tracker.h"
#include "normalization/pipeline_run.h"

namespace normalization {
namespace {

constexpr int64_t kProgressInterval = 20;

using Steps = std::vector<std::shared_ptr<const RecordStep>>;

std::vector<std::string> NamesOf(const Steps& steps) {
  std::vector<std::string> names;
  names.reserve(steps.size());
  for (const auto& step : steps) names.push_back(step->Name());
  return names;
}

// "file-size-backfill", "md5-backfill".
Steps MetadataSteps() {
  return {std::make_shared<FileSizeBackfillStep>(), std::make_shared<MD5BackfillStep>()};
}

// "os-relocation" (its renames recorded in `journal` first, which is copied;
// null: not recorded), then the metadata steps.
Steps DefaultSteps(const records::IntentJournal* journal) {
  Steps steps = MetadataSteps();
  steps.insert(steps.begin(), journal != nullptr ? std::make_shared<OSRelocationStep>(*journal)
                                                 : std::make_shared<OSRelocationStep>());
  return steps;
}

std::string Elapsed(std::chrono::steady_clock::time_point start) {
  return base::FormatDuration(std::chrono::steady_clock::now() - start);
}

void logStepFailure(uint64_t repo_id, const std::string& step, uint64_t id, const std::string& path,
                    const base::Status& st) {
  base::Log(base::StrFormat(
      "NormalizePipeline: step failed repo_id=%" PRIu64 " step=%s id=%" PRIu64 " path=%s error=%s",
      repo_id, step.c_str(), id, base::Quote(path).c_str(), st.message().c_str()));
}

// A step's row update that is not stored yet, with the record's path when
// the step ran (for the failure line).
struct DeferredWrite {
  size_t step;
  std::string path;
  orm::Assignments sets;
};

// The deferred updates of one record, and whether the record has already
// been counted as failed.
struct BatchedRecord {
  uint64_t id = 0;
  bool failed = false;
  std::vector<DeferredWrite> writes;
};

// The row updates of the size and digest steps of the last records, stored
// together in one write transaction: one commit (and its sync) for many
// records instead of one each. Nothing is held open between two stores, so
// a file is never hashed while the database is locked, and other writers
// only ever wait for the few statements of one store.
class RowUpdateBatch {
 public:
  RowUpdateBatch(uint64_t repo_id, orm::DB& db, const std::vector<std::string>& names,
                 PipelineSummary& summary)
      : repo_id_(repo_id), db_(db), names_(names), summary_(summary) {}

  BatchedRecord& Add(uint64_t id) {
    if (records_.empty()) first_added_ = std::chrono::steady_clock::now();
    records_.push_back(BatchedRecord{id, false, {}});
    return records_.back();
  }

  bool Due(const PipelineBatchLimits& limits) const {
    if (records_.empty()) return false;
    return static_cast<int64_t>(records_.size()) >= limits.max_records ||
           std::chrono::steady_clock::now() - first_added_ >= limits.max_age;
  }

  // Stores every pending update. When the batch cannot be stored as a whole
  // (a busy database, a refused update), it is stored record by record, so
  // that only the updates that fail on their own fail their step.
  void Store() {
    if (records_.empty()) return;
    if (!StoreTogether().ok()) StoreOneByOne();
    records_.clear();
  }

 private:
  base::Status StoreTogether() {
    ASSIGN_OR_RETURN(orm::Tx tx, db_.Begin());
    for (const BatchedRecord& r : records_) {
      for (const DeferredWrite& w : r.writes) RETURN_IF_ERROR(writeRowUpdate(tx, r.id, w.sets));
    }
    return tx.Commit();
  }

  void StoreOneByOne() {
    for (BatchedRecord& r : records_) {
      for (const DeferredWrite& w : r.writes) {
        const base::Status st = writeRowUpdate(db_, r.id, w.sets);
        if (st.ok()) continue;
        ++summary_.step_failures[names_[w.step]];
        if (!r.failed) ++summary_.record_failed;
        r.failed = true;
        logStepFailure(repo_id_, names_[w.step], r.id, w.path, st);
      }
    }
  }

  const uint64_t repo_id_;
  orm::DB& db_;
  const std::vector<std::string>& names_;
  PipelineSummary& summary_;
  std::vector<BatchedRecord> records_;
  std::chrono::steady_clock::time_point first_added_;
};

}  // namespace

bool Pipeline::startable(uint64_t repo_id, bool no_records,
                         const std::shared_ptr<orm::DB>& repo_db) {
  if (no_records) {
    base::Log(base::StrFormat("NormalizePipeline: skipped repo_id=%" PRIu64 " reason=no records",
                              repo_id));
    return false;
  }
  if (!repo_db) {
    base::Log(base::StrFormat(
        "NormalizePipeline: skipped repo_id=%" PRIu64 " reason=no database handle", repo_id));
    return false;
  }
  return true;
}

Pipeline::Pipeline(std::shared_ptr<repository::Registry> registry,
                   std::vector<std::shared_ptr<const RecordStep>> steps, int64_t progress_interval)
    : registry_(std::move(registry)),
      steps_(std::move(steps)),
      progress_interval_(progress_interval) {}

std::vector<std::string> Pipeline::StepNames() const { return NamesOf(steps_); }

PipelineSummary Pipeline::Run(uint64_t repo_id, orm::DB& repo_db, const std::string& root,
                              std::vector<models::RepoISO> records) const {
  return RunEach(repo_id, repo_db, root, static_cast<int64_t>(records.size()),
                 [&](int64_t i) -> models::RepoISO& { return records[static_cast<size_t>(i)]; });
}

PipelineSummary Pipeline::Run(uint64_t repo_id, orm::DB& repo_db, const std::string& root,
                              const ScannedISOList& list) const {
  // One record at a time, built from the list as the scan made it.
  models::RepoISO record;
  return RunEach(repo_id, repo_db, root, static_cast<int64_t>(list.Size()),
                 [&](int64_t i) -> models::RepoISO& {
                   record = list.Record(static_cast<size_t>(i));
                   return record;
                 });
}

PipelineSummary Pipeline::RunEach(uint64_t repo_id, orm::DB& repo_db, const std::string& root,
                                  int64_t total,
                                  const std::function<models::RepoISO&(int64_t)>& at) const {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> names = StepNames();
  PipelineSummary summary;
  summary.total = total;
  base::Log(base::StrFormat("NormalizePipeline: start repo_id=%" PRIu64 " total=%" PRId64
                            " steps=%s",
                            repo_id, summary.total, base::FormatList(names).c_str()));

  RowUpdateBatch batch(repo_id, repo_db, names, summary);
  PipelineRun run(*registry_, root);
  int64_t done = 0;
  for (int64_t index = 0; index < total; ++index) {
    models::RepoISO& record = at(index);
    run.NextRecord();
    bool failed = false;
    BatchedRecord* pending = nullptr;
    for (size_t i = 0; i < steps_.size(); ++i) {
      orm::Assignments row_update;
      const base::Status st =
          steps_[i]->ProcessInRun(run, repo_id, repo_db, root, record, row_update);
      if (st.ok()) {
        if (!row_update.empty()) {
          if (pending == nullptr) pending = &batch.Add(record.ID);
          pending->writes.push_back({i, record.Path, std::move(row_update)});
        }
        continue;
      }
      ++summary.step_failures[names[i]];
      failed = true;
      logStepFailure(repo_id, names[i], record.ID, record.Path, st);
    }
    ++done;
    if (failed) {
      ++summary.record_failed;
      if (pending != nullptr) pending->failed = true;
    }
    if ((progress_interval_ > 0 && done % progress_interval_ == 0) || done == summary.total) {
      base::Log(base::StrFormat("NormalizePipeline: progress repo_id=%" PRIu64 " done=%" PRId64
                                "/%" PRId64 " record_failed=%" PRId64 " elapsed=%s",
                                repo_id, done, summary.total, summary.record_failed,
                                Elapsed(start).c_str()));
    }
    if (done == stop_after_for_test_) return summary;  // as a kill would: the batch is lost
    if (batch.Due(batch_limits_)) batch.Store();
  }
  batch.Store();

  base::Log(base::StrFormat("NormalizePipeline: done repo_id=%" PRIu64 " total=%" PRId64
                            " record_failed=%" PRId64 " step_failures=%s elapsed=%s",
                            repo_id, summary.total, summary.record_failed,
                            base::FormatMap(summary.step_failures).c_str(),
                            Elapsed(start).c_str()));
  return summary;
}

namespace {

// A pipeline's records, statements and pages count as heavy memory until it
// ends, so that it is given back once the last heavy work is done. Shared,
// since a worker's function is copyable.
std::shared_ptr<base::HeavyWorkGate::Turn> heavyMemoryHold() {
  return std::make_shared<base::HeavyWorkGate::Turn>(base::HeavyWorkGate::Global().Hold());
}

}  // namespace

void Pipeline::startAsync(uint64_t repo_id, std::shared_ptr<orm::DB> repo_db, std::string root,
                          const std::vector<models::RepoISO>& records) const {
  if (!startable(repo_id, records.empty(), repo_db)) return;
  base::Tracker::Global().Start(
      "NormalizePipeline",
      [pipeline = *this, repo_id, db = std::move(repo_db), root = std::move(root), copy = records,
       hold = heavyMemoryHold()]() mutable {
        pipeline.Run(repo_id, *db, root, std::move(copy));
        // The last user of the handle closes it.
        db.reset();
        hold.reset();
      });
}

void Pipeline::startAsync(uint64_t repo_id, std::shared_ptr<orm::DB> repo_db, std::string root,
                          ScannedISOList list) const {
  if (!startable(repo_id, list.Empty(), repo_db)) return;
  auto shared = std::make_shared<const ScannedISOList>(std::move(list));
  base::Tracker::Global().Start(
      "NormalizePipeline",
      [pipeline = *this, repo_id, db = std::move(repo_db), root = std::move(root),
       shared = std::move(shared), hold = heavyMemoryHold()]() mutable {
        pipeline.Run(repo_id, *db, root, *shared);
        shared.reset();
        // The last user of the handle closes it.
        db.reset();
        hold.reset();
      });
}

Pipeline newDefaultPipeline(std::shared_ptr<repository::Registry> registry,
                            const records::IntentJournal* journal) {
  return Pipeline(std::move(registry), DefaultSteps(journal), kProgressInterval);
}

Pipeline newMetadataPipeline(std::shared_ptr<repository::Registry> registry) {
  return Pipeline(std::move(registry), MetadataSteps(), kProgressInterval);
}

void StartAsyncPostIndexNormalization(repository::Registry& registry,
                                      const records::IntentJournal& journal, uint64_t repo_id,
                                      std::shared_ptr<orm::DB> repo_db, const std::string& root,
                                      const std::vector<models::RepoISO>& records) {
  newDefaultPipeline(registry.shared_from_this(), &journal)
      .startAsync(repo_id, std::move(repo_db), root, records);
}

void StartAsyncPostIndexNormalizationOfScan(repository::Registry& registry,
                                            const records::IntentJournal& journal, uint64_t repo_id,
                                            std::shared_ptr<orm::DB> repo_db,
                                            const std::string& root, ScannedISOList list) {
  newDefaultPipeline(registry.shared_from_this(), &journal)
      .startAsync(repo_id, std::move(repo_db), root, std::move(list));
}

void StartAsyncMetadataBackfill(repository::Registry& registry, uint64_t repo_id,
                                std::shared_ptr<orm::DB> repo_db, const std::string& root,
                                const std::vector<models::RepoISO>& records) {
  newMetadataPipeline(registry.shared_from_this())
      .startAsync(repo_id, std::move(repo_db), root, records);
}

std::vector<std::string> DefaultStepNames() { return NamesOf(DefaultSteps(nullptr)); }

}  // namespace normalization
