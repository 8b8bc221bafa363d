// What the steps of one pipeline run share, so that each record costs as
// little as the work on it: the repository's metadata row, read again only
// when its database file may have changed, and the root held open, with the
// record's file opened beneath it once for both the size and the digest.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/status.h"
#include "fs/beneath_root.h"
#include "models/repo_info.h"
#include "orm/conn.h"
#include "records/record_path.h"
#include "repository/registry.h"
#include "repository/repo_state_cache.h"

namespace normalization {

class PipelineRun {
 public:
  // Over the repository at `root` of `registry`, which outlives the run.
  PipelineRun(repository::Registry& registry, std::string root);
  PipelineRun(const PipelineRun&) = delete;
  PipelineRun& operator=(const PipelineRun&) = delete;

  // The registry whose repositories the run's steps work on.
  repository::Registry& registry() const { return registry_; }

  // The repository's metadata row (id 1) as a read of it now gives it:
  // kNotFound when there is none, other failures as the read gives them.
  // The row last read is given again while the database file provably has
  // not changed since (same file, same size and times, no journal beside it,
  // and the same header, whose change counter every committed write
  // increments); otherwise, and whenever that cannot be told, it is read.
  base::StatusOr<models::RepoInfo> RepoInfo(orm::Conn& repo_db);

  // records::resolveRepoISOAbsPath(root, record_path), without cleaning
  // anything when the record path is already clean and relative (the form
  // the scan and the relocation store): then it is the root, a slash and the
  // path.
  base::StatusOr<std::string> RecordAbsPath(const std::string& record_path) const;

  // Called before the steps of each record: forgets the last record's file.
  void NextRecord() { file_.reset(); }

  // The regular file at `abs_path` (which lies within the root, lexically),
  // opened for reading beneath the root held open for the run, links inside
  // the root followed; the same descriptor for every step of one record.
  // nullptr when that does not succeed at once (missing, not a regular file,
  // a link out of the root, no permission, ...): the caller then takes the
  // full examination, which gives the exact failure.
  const fs::OpenedFile* OpenRecordFile(const std::string& abs_path);

 private:
  struct RecordFile {
    std::string abs_path;
    fs::OpenedFile opened;
  };
  // The state of the database file before a read, or nullopt when it
  // cannot be trusted to show a change.
  static std::optional<repository::RepoDBFileState> FileStateOf(orm::Conn& repo_db);

  repository::Registry& registry_;
  const std::string root_;
  const bool root_clean_;  // absolute and clean: paths are joined to it as they are
  // The root opened once (O_PATH), at the first file wanted; when it cannot
  // be opened, every file takes the full examination.
  base::UniqueFd root_fd_;
  bool root_tried_ = false;
  std::optional<RecordFile> file_;

  std::optional<repository::RepoDBFileState> info_state_;
  std::optional<base::StatusOr<models::RepoInfo>> info_;
};

}  // namespace normalization
