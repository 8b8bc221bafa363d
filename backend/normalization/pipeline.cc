#include "normalization/pipeline.h"

#include <chrono>
#include <cinttypes>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/tracker.h"

namespace normalization {
namespace {

constexpr int64_t kProgressInterval = 20;

std::string Elapsed(std::chrono::steady_clock::time_point start) {
  return base::FormatDuration(std::chrono::steady_clock::now() - start);
}

}  // namespace

Pipeline::Pipeline(std::vector<std::shared_ptr<const RecordStep>> steps, int64_t progress_interval)
    : steps_(std::move(steps)), progress_interval_(progress_interval) {}

std::vector<std::string> Pipeline::StepNames() const {
  std::vector<std::string> names;
  names.reserve(steps_.size());
  for (const auto& step : steps_) names.push_back(step->Name());
  return names;
}

PipelineSummary Pipeline::Run(uint64_t repo_id, orm::Conn& repo_db, const std::string& root,
                              std::vector<models::RepoISO> records) const {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> names = StepNames();
  PipelineSummary summary;
  summary.total = static_cast<int64_t>(records.size());
  base::Log(base::StrFormat("NormalizePipeline: start repo_id=%" PRIu64 " total=%" PRId64
                            " steps=%s",
                            repo_id, summary.total, base::FormatList(names).c_str()));

  int64_t done = 0;
  for (models::RepoISO& record : records) {
    bool failed = false;
    for (size_t i = 0; i < steps_.size(); ++i) {
      const base::Status st = steps_[i]->Process(repo_id, repo_db, root, record);
      if (st.ok()) continue;
      ++summary.step_failures[names[i]];
      failed = true;
      base::Log(base::StrFormat("NormalizePipeline: step failed repo_id=%" PRIu64
                                " step=%s id=%" PRIu64 " path=%s error=%s",
                                repo_id, names[i].c_str(), record.ID,
                                base::Quote(record.Path).c_str(), st.message().c_str()));
    }
    ++done;
    if (failed) ++summary.record_failed;
    if ((progress_interval_ > 0 && done % progress_interval_ == 0) || done == summary.total) {
      base::Log(base::StrFormat("NormalizePipeline: progress repo_id=%" PRIu64 " done=%" PRId64
                                "/%" PRId64 " record_failed=%" PRId64 " elapsed=%s",
                                repo_id, done, summary.total, summary.record_failed,
                                Elapsed(start).c_str()));
    }
  }

  base::Log(base::StrFormat("NormalizePipeline: done repo_id=%" PRIu64 " total=%" PRId64
                            " record_failed=%" PRId64 " step_failures=%s elapsed=%s",
                            repo_id, summary.total, summary.record_failed,
                            base::FormatMap(summary.step_failures).c_str(),
                            Elapsed(start).c_str()));
  return summary;
}

void Pipeline::startAsync(uint64_t repo_id, std::shared_ptr<orm::DB> repo_db, std::string root,
                          const std::vector<models::RepoISO>& records) const {
  if (records.empty()) {
    base::Log(base::StrFormat("NormalizePipeline: skipped repo_id=%" PRIu64 " reason=no records",
                              repo_id));
    return;
  }
  if (!repo_db) {
    base::Log(base::StrFormat(
        "NormalizePipeline: skipped repo_id=%" PRIu64 " reason=no database handle", repo_id));
    return;
  }
  base::Tracker::Global().Start("NormalizePipeline",
                                [pipeline = *this, repo_id, db = std::move(repo_db),
                                 root = std::move(root), copy = records]() mutable {
                                  pipeline.Run(repo_id, *db, root, std::move(copy));
                                  // The last user of the handle closes it.
                                  db.reset();
                                });
}

Pipeline newDefaultPipeline() {
  return Pipeline({std::make_shared<OSRelocationStep>(), std::make_shared<FileSizeBackfillStep>(),
                   std::make_shared<MD5BackfillStep>()},
                  kProgressInterval);
}

Pipeline newMetadataPipeline() {
  return Pipeline({std::make_shared<FileSizeBackfillStep>(), std::make_shared<MD5BackfillStep>()},
                  kProgressInterval);
}

void StartAsyncPostIndexNormalization(uint64_t repo_id, std::shared_ptr<orm::DB> repo_db,
                                      const std::string& root,
                                      const std::vector<models::RepoISO>& records) {
  newDefaultPipeline().startAsync(repo_id, std::move(repo_db), root, records);
}

void StartAsyncMetadataBackfill(uint64_t repo_id, std::shared_ptr<orm::DB> repo_db,
                                const std::string& root,
                                const std::vector<models::RepoISO>& records) {
  newMetadataPipeline().startAsync(repo_id, std::move(repo_db), root, records);
}

std::vector<std::string> DefaultStepNames() { return newDefaultPipeline().StepNames(); }

}  // namespace normalization
