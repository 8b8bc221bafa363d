/*
 * Wraps each catalogue read as one statement on a repository's connection, returning counts, a
 * size sum, paths, partially read records or a bounded walk in descending id order.
 */
#include "records/catalogue_queries.h"

#include <utility>

#include "orm/record_codec.h"
#include "orm/value.h"

namespace records {

base::StatusOr<models::RepoISO> FindRecordByID(orm::Conn& repo_db, uint64_t id) {
  return repo_db.FindByKey<models::RepoISO>(id);
}

base::StatusOr<int64_t> CountRecords(orm::Conn& repo_db) {
  return repo_db.Count<models::RepoISO>();
}

base::StatusOr<int64_t> CountRecordsOfKnownSize(orm::Conn& repo_db) {
  // A negative size_bytes marks an unknown size, so those rows are left out.
  return repo_db.Count<models::RepoISO>("size_bytes >= 0");
}

base::StatusOr<int64_t> SumKnownRecordSizes(orm::Conn& repo_db) {
  // SUM over no rows is NULL, so COALESCE turns an empty catalogue into 0; the CASE counts unknown
  // negative sizes as 0.
  return repo_db.QueryInt64(
      std::string("SELECT COALESCE(SUM(CASE WHEN size_bytes >= 0 THEN size_bytes ELSE 0 END), 0) "
                  "FROM ") +
      models::RepoISO::TableName());
}

base::StatusOr<std::vector<std::string>> ListRecordPaths(orm::Conn& repo_db) {
  ASSIGN_OR_RETURN(orm::Rows rows, repo_db.Query("SELECT path FROM repoisos"));
  std::vector<std::string> paths;
  paths.reserve(rows.rows.size());
  for (const std::vector<orm::Value>& row : rows.rows) {
    std::string path;
    // A NULL path reads as the empty string.
    orm::ReadValue(row[0], &path);
    paths.push_back(std::move(path));
  }
  return paths;
}

base::StatusOr<std::vector<models::RepoISO>> ListRecordSizesAndChecksums(orm::Conn& repo_db) {
  ASSIGN_OR_RETURN(orm::Rows rows,
                   repo_db.Query("SELECT id, path, file_name, md5, size_bytes FROM repoisos"));
  // Matches the five selected columns to record members by name; members not selected keep their
  // defaults.
  const std::vector<int> map = orm::MapColumns<models::RepoISO>(rows.columns);
  std::vector<models::RepoISO> records;
  records.reserve(rows.rows.size());
  for (const std::vector<orm::Value>& row : rows.rows) {
    records.push_back(orm::RecordFromRow<models::RepoISO>(map, row));
  }
  return records;
}

base::Status ForEachRecordDescending(
    orm::Conn& repo_db, std::optional<uint64_t> below, int limit,
    const std::function<base::Status(const models::RepoISO&)>& fn) {
  // The limit travels inside the ordering text: a limit of 50 gives "id DESC LIMIT 50".
  const std::string order = "id DESC LIMIT " + std::to_string(limit);
  if (!below) return repo_db.ForEach<models::RepoISO>("", {}, order, fn);
  return repo_db.ForEach<models::RepoISO>("id < ?", {orm::ToValue(*below)}, order, fn);
}

}  // namespace records
