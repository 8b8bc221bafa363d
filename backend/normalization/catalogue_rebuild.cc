#include "normalization/catalogue_rebuild.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "orm/tx.h"
#include "orm/value.h"

namespace normalization {

using Clock = std::chrono::steady_clock;

namespace {

// The rows of a rebuild's transaction that go: all but the `kept` ones.
base::StatusOr<int64_t> ClearRows(orm::Tx& tx, const KeptRows& kept) {
  if (kept.all) return int64_t{0};
  if (kept.ids.empty()) return tx.Delete<models::RepoISO>("1 = 1", {});
  std::string where = "id NOT IN (";
  orm::Args args;
  for (size_t i = 0; i < kept.ids.size(); ++i) {
    where += i == 0 ? "?" : ",?";
    args.push_back(orm::ToValue(kept.ids[i]));
  }
  where += ")";
  return tx.Delete<models::RepoISO>(where, args);
}

// The rebuild's one transaction and its log lines: begin, delete every row
// but the `kept` ones, `insert(tx)` the `count` new records (skipped when
// there are none), commit. `committed(ok)` runs once the outcome of the
// commit is known.
template <typename Insert, typename Committed>
base::Status RebuildInOneTransaction(const std::shared_ptr<orm::DB>& db, size_t count,
                                     const KeptRows& kept, Insert&& insert, Committed&& committed) {
  const Clock::time_point start = Clock::now();
  base::Log(base::StrFormat("rebuildRepoISOIndex: begin records=%zu", count));
  if (!db) return base::InternalError("repo db is not open");
  ASSIGN_OR_RETURN(orm::Tx tx, db->Begin());

  auto cleared = ClearRows(tx, kept);
  if (!cleared.ok()) {
    (void)tx.Rollback();
    return cleared.status();
  }
  base::Log(base::StrFormat("rebuildRepoISOIndex: cleared old rows=%lld",
                            static_cast<long long>(*cleared)));

  if (count > 0) {
    const base::Status st = insert(tx);
    if (!st.ok()) {
      (void)tx.Rollback();
      return st;
    }
    base::Log(base::StrFormat("rebuildRepoISOIndex: inserted rows=%zu", count));
    const base::Status done = tx.Commit();
    committed(done.ok());
    RETURN_IF_ERROR(done);
  } else {
    RETURN_IF_ERROR(tx.Commit());
  }
  base::Log(base::StrFormat("rebuildRepoISOIndex: committed records=%zu elapsed=%s", count,
                            base::FormatDuration(Clock::now() - start).c_str()));
  return base::Status::Ok();
}

}  // namespace

base::Status rebuildRepoISOIndex(const std::shared_ptr<orm::DB>& db,
                                 std::vector<models::RepoISO>& records) {
  std::vector<uint64_t> old_ids;
  return RebuildInOneTransaction(
      db, records.size(), KeptRows{},
      [&](orm::Tx& tx) {
        old_ids.reserve(records.size());
        for (const models::RepoISO& r : records) old_ids.push_back(r.ID);
        return tx.InsertBatch(records);
      },
      [&](bool ok) {
        // Nothing was stored: the records must not name rows that do not exist.
        if (!ok) {
          for (size_t i = 0; i < records.size(); ++i) records[i].ID = old_ids[i];
        }
      });
}

base::Status rebuildRepoISOIndex(const std::shared_ptr<orm::DB>& db, ScannedISOList& list,
                                 const KeptRows& kept) {
  // The ids are kept as a range while they are consecutive, as they are when
  // nothing else writes in between, and one by one otherwise.
  uint64_t first = 0;
  std::vector<uint64_t> ids;
  return RebuildInOneTransaction(
      db, list.Size(), kept,
      [&](orm::Tx& tx) -> base::Status {
        // One record at a time through one prepared statement: nothing but
        // the record being stored is built, and no statement text is parsed
        // again.
        for (size_t i = 0; i < list.Size(); ++i) {
          models::RepoISO record = list.Record(i);
          RETURN_IF_ERROR(tx.Insert(record));
          if (i == 0) first = record.ID;
          if (ids.empty() && record.ID == first + i) continue;
          if (ids.empty()) {
            ids.reserve(list.Size());
            for (size_t j = 0; j < i; ++j) ids.push_back(first + j);
          }
          ids.push_back(record.ID);
        }
        return base::Status::Ok();
      },
      [&](bool ok) {
        if (ok) list.SetIds(first, std::move(ids));
      });
}

}  // namespace normalization
