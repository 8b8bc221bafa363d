// The steps of the normalization pipeline: each works on one catalogue record
// of one repository, through the repository database handle the pipeline was
// given, and keeps no state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/status.h"
#include "models/repoiso.h"
#include "orm/conn.h"
#include "orm/value.h"
#include "records/intent_journal.h"
#include "repository/registry.h"

namespace normalization {

class PipelineRun;

// One operation on one record. Process returns ok both when it did its work
// and when it had nothing to do; on success the record in memory reflects
// what was stored, so later steps see the change. A step keeps no state: the
// repositories it works on (the owner checks, the catalogue locks) are those
// of the registry or the run it is handed.
class RecordStep {
 public:
  virtual ~RecordStep() = default;
  // The step's fixed name, used in log lines and failure counts.
  virtual std::string Name() const = 0;
  // Works on the repositories of `registry`.
  virtual base::Status Process(repository::Registry& registry, uint64_t repo_id, orm::Conn& repo_db,
                               const std::string& root, models::RepoISO& record) const = 0;
  // As Process, except that a step whose only write is one update of this
  // record's row leaves that write undone and gives its columns in
  // `row_update` (empty when there is nothing to store), so that a caller can
  // store the updates of many records in one transaction. The record in
  // memory changes as Process changes it. A step whose write must follow its
  // file work at once (a relocation) writes it itself, as Process does.
  virtual base::Status ProcessDeferred(repository::Registry& registry, uint64_t repo_id,
                                       orm::Conn& repo_db, const std::string& root,
                                       models::RepoISO& record, orm::Assignments& row_update) const;
  // As ProcessDeferred, within a run of many records whose steps share what
  // `run` keeps (the registry, the metadata row, the record's opened file);
  // `root` is the run's root.
  virtual base::Status ProcessInRun(PipelineRun& run, uint64_t repo_id, orm::Conn& repo_db,
                                    const std::string& root, models::RepoISO& record,
                                    orm::Assignments& row_update) const;
};

// A step whose only write is one update of its record's row: it does its
// work in ProcessInRun; Process runs it on a run of its own and stores the
// update, ProcessDeferred runs it on a run of its own and leaves the update
// to the caller.
class RowUpdateStep : public RecordStep {
 public:
  base::Status Process(repository::Registry& registry, uint64_t repo_id, orm::Conn& repo_db,
                       const std::string& root, models::RepoISO& record) const final;
  base::Status ProcessDeferred(repository::Registry& registry, uint64_t repo_id, orm::Conn& repo_db,
                               const std::string& root, models::RepoISO& record,
                               orm::Assignments& row_update) const final;
};

// "os-relocation": when the repository's "auto_normalize" switch is on, moves
// the record's file into the folder its bound rule book names for it (under
// a free "%s_%d%s" name when the target is taken) and stores "path",
// "file_name" and "is_os". A file that moved but whose row could not be
// updated (failure, or no row any more) is moved back, so no file is left
// named by no record; the step then fails.
class OSRelocationStep final : public RecordStep {
 public:
  // Renames are not recorded.
  OSRelocationStep() = default;
  // Renames are recorded in `journal` first.
  explicit OSRelocationStep(records::IntentJournal journal) : journal_(std::move(journal)) {}
  std::string Name() const override { return "os-relocation"; }
  base::Status Process(repository::Registry& registry, uint64_t repo_id, orm::Conn& repo_db,
                       const std::string& root, models::RepoISO& record) const override;
  base::Status ProcessInRun(PipelineRun& run, uint64_t repo_id, orm::Conn& repo_db,
                            const std::string& root, models::RepoISO& record,
                            orm::Assignments& row_update) const override;

 private:
  std::optional<records::IntentJournal> journal_;  // none: nothing is recorded
};

// "file-size-backfill": stores the file's size in "size_bytes" when that is
// 0 or less. Only a regular file inside the resolved root is measured.
class FileSizeBackfillStep final : public RowUpdateStep {
 public:
  std::string Name() const override { return "file-size-backfill"; }
  base::Status ProcessInRun(PipelineRun& run, uint64_t repo_id, orm::Conn& repo_db,
                            const std::string& root, models::RepoISO& record,
                            orm::Assignments& row_update) const override;
};

// "md5-backfill": stores the content digest in "md5" when that is blank.
// Only a regular file inside the resolved root is hashed.
class MD5BackfillStep final : public RowUpdateStep {
 public:
  std::string Name() const override { return "md5-backfill"; }
  base::Status ProcessInRun(PipelineRun& run, uint64_t repo_id, orm::Conn& repo_db,
                            const std::string& root, models::RepoISO& record,
                            orm::Assignments& row_update) const override;
};

// Stores a step's deferred `row_update` on the catalogue row `id` (nothing
// for an empty update). A row that no longer exists is no failure.
base::Status writeRowUpdate(orm::Conn& repo_db, uint64_t id, const orm::Assignments& row_update);

// The repository's "auto_normalize" switch from its metadata row (id 1); no
// row reads as off, other query failures are returned.
base::StatusOr<bool> repoAutoNormalizeEnabled(orm::Conn& repo_db);

// `root` joined with the cleaned target folder ("." counts as none) and the
// file name; kInvalid "target path out of root" when the result leaves it.
base::StatusOr<std::string> buildTargetPath(const std::string& root, const std::string& target_dir,
                                            const std::string& file_name);

}  // namespace normalization
