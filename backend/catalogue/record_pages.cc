/*
 * Reads a repository's catalogue in pages. Open opens the repository database once and keeps it.
 * Each Next runs one descending query of up to kPageRows rows below the last id read, which is
 * kept in below_; the first call has no bound.
 */
#include "catalogue/record_pages.h"

#include <utility>

#include "records/catalogue_queries.h"

namespace catalogue {

base::StatusOr<RecordPages> RecordPages::Open(repository::Registry& registry,
                                              const models::Repository& repo) {
  base::StatusOr<repository::RepoDatabase> repo_db = repository::openRepoScopedDB(registry, repo);
  if (!repo_db.ok()) return repo_db.status();
  return RecordPages(std::move(repo_db).value());
}

base::StatusOr<bool> RecordPages::Next(const std::function<void(const models::RepoISO&)>& each) {
  int rows = 0;
  uint64_t last_id = 0;
  base::Status st = records::ForEachRecordDescending(*repo_db_.db, below_, kPageRows,
                                                     [&](const models::RepoISO& record) {
                                                       each(record);
                                                       last_id = record.ID;
                                                       ++rows;
                                                       return base::Status::Ok();
                                                     });
  if (!st.ok()) return st;
  // A short page ends the reading. A full page may be the last one; the next call then reads no
  // rows and returns false.
  if (rows < kPageRows) return false;
  below_ = last_id;
  return true;
}

}  // namespace catalogue
