// Read-only statements on a repository's catalogue (table "repoisos") that
// the endpoints and start-up steps need beyond the mapper's plain lookups,
// one named function each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "models/repoiso.h"
#include "orm/conn.h"

namespace records {

// The number of records whose size is known (size_bytes >= 0).
base::StatusOr<int64_t> CountRecordsOfKnownSize(orm::Conn& repo_db);

// The sum of the known sizes (unknown ones count 0); 0 for an empty catalogue.
base::StatusOr<int64_t> SumKnownRecordSizes(orm::Conn& repo_db);

// The stored "path" of every record, as stored, in the table's order.
base::StatusOr<std::vector<std::string>> ListRecordPaths(orm::Conn& repo_db);

// Every record with only the columns id, path, file_name, md5 and size_bytes
// read (the others keep their defaults), in the table's order.
base::StatusOr<std::vector<models::RepoISO>> ListRecordSizesAndChecksums(orm::Conn& repo_db);

}  // namespace records
