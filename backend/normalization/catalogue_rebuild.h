// The database side of a scan: the one transaction that replaces a
// repository's catalogue with what a scan found.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/status.h"
#include "models/repoiso.h"
#include "normalization/scanned_iso_list.h"
#include "orm/db.h"

namespace normalization {

// Replaces every row of "repoisos" in the repository database `db` with the
// records, in one transaction: delete all rows, insert the records in list
// order (several statements, each within SQLite's bound-value limit), commit.
// On success each record carries the id of its new row (ids increase along
// the list, never reusing a deleted one). On any failure the catalogue is as
// before and the error is returned. Logs "rebuildRepoISOIndex: begin ...",
// "cleared old rows=%d", "inserted rows=%d" (only for a non-empty list) and
// "committed records=%d elapsed=%s".
//
// Callers hold the repository's catalogue lock (records/catalogue_lock.h);
// it takes no lock itself.
base::Status rebuildRepoISOIndex(const std::shared_ptr<orm::DB>& db,
                                 std::vector<models::RepoISO>& records);

// The rows a rebuild of the compact list keeps as they are, with their ids
// (rows committed while the scan ran): every row, or the listed ones.
struct KeptRows {
  bool all = false;
  std::vector<uint64_t> ids;
};

// The same rebuild of the compact list, in the same one transaction, except
// that the `kept` rows are not deleted: each record is built only to be
// inserted, so memory does not grow with the catalogue beyond the list
// itself. On success the list carries the rows' ids.
base::Status rebuildRepoISOIndex(const std::shared_ptr<orm::DB>& db, ScannedISOList& list,
                                 const KeptRows& kept = {});

}  // namespace normalization
