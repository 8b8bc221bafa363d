// Read-only statements on a repository's catalogue (table "repoisos") that
// the endpoints and start-up steps need, one named function each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "models/repoiso.h"
#include "orm/conn.h"

namespace records {

// The record whose id is `id`; kNotFound "record not found" when none.
base::StatusOr<models::RepoISO> FindRecordByID(orm::Conn& repo_db, uint64_t id);

// The number of records.
base::StatusOr<int64_t> CountRecords(orm::Conn& repo_db);

// The number of records whose size is known (size_bytes >= 0).
base::StatusOr<int64_t> CountRecordsOfKnownSize(orm::Conn& repo_db);

// The sum of the known sizes (unknown ones count 0); 0 for an empty catalogue.
base::StatusOr<int64_t> SumKnownRecordSizes(orm::Conn& repo_db);

// The stored "path" of every record, as stored, in the table's order.
base::StatusOr<std::vector<std::string>> ListRecordPaths(orm::Conn& repo_db);

// Every record with only the columns id, path, file_name, md5 and size_bytes
// read (the others keep their defaults), in the table's order.
base::StatusOr<std::vector<models::RepoISO>> ListRecordSizesAndChecksums(orm::Conn& repo_db);

// Calls `fn` with each of at most `limit` records in descending id order,
// those below the id `below` when given, as one statement (Conn::ForEach:
// the record passed is reused for the next row). An error from `fn` stops
// the read and is returned as it is.
base::Status ForEachRecordDescending(orm::Conn& repo_db, std::optional<uint64_t> below, int limit,
                                     const std::function<base::Status(const models::RepoISO&)>& fn);

}  // namespace records
