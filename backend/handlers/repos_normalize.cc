#include "handlers/repos_normalize.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "normalization/pipeline.h"
#include "normalization/repo_scan.h"
#include "repository/catalogue_lock.h"
#include "repository/file_errors.h"
#include "repository/repo_runtime_db.h"
#include "repository/repoiso_file_ops.h"
#include "repository/repoiso_missing_flag.h"
#include "repository/safe_file.h"

namespace handlers {
namespace {

using Clock = std::chrono::steady_clock;

std::string since(Clock::time_point start) { return base::FormatDuration(Clock::now() - start); }

// The first steps both endpoints share, each logging its failures under the
// endpoint's own name `op`.

void logStart(web::Context& ctx, const char* op) {
  base::Log(base::StrFormat("%s: start method=%s path=%s remote=%s", op, ctx.Method().c_str(),
                            ctx.Path().c_str(), ctx.ClientIP().c_str()));
}

// The registry row named by the untrimmed ":id"; answers and returns nullopt
// on failure.
std::optional<models::Repository> loadRepoLogged(web::Context& ctx, const char* op,
                                                 const std::string& id) {
  if (id.empty()) {
    ctx.JSONError(400, "missing id");
    return std::nullopt;
  }
  base::StatusOr<models::Repository> repo = loadRepositoryByIDText(id);
  if (repo.ok()) return std::move(repo).value();
  if (repo.status().IsNotFound()) {
    base::Log(base::StrFormat("%s: repo not found id=%s", op, id.c_str()));
    ctx.JSONError(404, "repo not found");
  } else {
    base::Log(base::StrFormat("%s: query failed id=%s error=%s", op, id.c_str(),
                              repo.status().message().c_str()));
    ctx.JSONError(500, "db query failed: " + repo.status().message());
  }
  return std::nullopt;
}

std::optional<repository::RepoScopedDB> openScopedLogged(web::Context& ctx, const char* op,
                                                         const std::string& id,
                                                         const models::Repository& repo) {
  base::StatusOr<repository::RepoScopedDB> scoped = repository::openRepoScopedDB(repo);
  if (scoped.ok()) return std::move(scoped).value();
  base::Log(base::StrFormat("%s: open scoped db failed id=%s error=%s", op, id.c_str(),
                            scoped.status().message().c_str()));
  ctx.JSONError(400, "prepare repo db failed: " + scoped.status().message());
  return std::nullopt;
}

// Scans the root, logging a failure as "<op>: scan failed ..." and answering
// 500; nullopt then.
std::optional<std::vector<models::RepoISO>> scanLogged(web::Context& ctx, const char* op,
                                                       const std::string& id,
                                                       const std::string& root) {
  auto records = normalization::collectRepoISORecords(root);
  if (records.ok()) return std::move(records).value();
  base::Log(base::StrFormat("%s: scan failed id=%s root=%s error=%s", op, id.c_str(), root.c_str(),
                            records.status().message().c_str()));
  ctx.JSONError(500, "scan repo path failed: " + records.status().message());
  return std::nullopt;
}

json::Value stepList(const std::vector<std::string>& names) {
  json::Value list = json::Value::array();
  for (const std::string& n : names) list.push_back(n);
  return list;
}

constexpr char kFullOp[] = "ForceNormalizeRepo";
constexpr char kIncrementalOp[] = "ForceNormalizeRepoIncremental";

// ---- the incremental run's presence test ----

// Decides whether existing rows' files are there: a row is present only when
// its path names a regular file that, links resolved, lies inside the
// repository's storage root.
class PresenceCheck {
 public:
  PresenceCheck(uint64_t repo_id, std::string root, std::string storage_root)
      : repo_id_(repo_id), root_(std::move(root)), storage_root_(std::move(storage_root)) {}

  // True when the row's file is missing; an error ends the run with 500.
  base::StatusOr<bool> IsMissing(const models::RepoISO& row) const {
    base::StatusOr<std::string> abs = repository::resolveRepoISOAbsPath(root_, row.Path);
    if (!abs.ok()) return LogInvalid(row, abs.status());
    struct stat st;
    if (stat(abs->c_str(), &st) != 0) {
      const int err = errno;
      // A path through a file ("a.iso/x.iso") or a link loop is as absent as
      // a missing one; failing here would fail every later run as well.
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) return true;
      return repository::pathError("stat", *abs, err);
    }
    // Directories, FIFOs, devices and sockets are no image files.
    if (!S_ISREG(st.st_mode)) return true;
    auto checked = repository::checkRegularFileWithinRoot(storage_root_, *abs);
    if (checked.ok()) return false;
    if (repository::isOutOfRoot(checked.status())) return LogInvalid(row, checked.status());
    // Gone or replaced since the status query.
    if (checked.status().IsNotFound() || repository::isNotRegularFile(checked.status())) {
      return true;
    }
    return checked.status();
  }

 private:
  bool LogInvalid(const models::RepoISO& row, const base::Status& cause) const {
    base::Log(base::StrFormat("%s: invalid row path treated as missing repo=%" PRIu64
                              " row_id=%" PRIu64 " path=%s error=%s",
                              kIncrementalOp, repo_id_, row.ID, base::Quote(row.Path).c_str(),
                              cause.message().c_str()));
    return true;
  }

  uint64_t repo_id_;
  std::string root_;
  std::string storage_root_;
};

struct IncrementalCounts {
  int64_t scanned = 0;
  int64_t existing = 0;
  int64_t missing_marked = 0;
  int64_t missing_recovered = 0;
  int64_t missing_total = 0;
  int64_t inserted = 0;
  int64_t missing_meta = 0;
};

// Refreshes the missing flag of every existing row; answers and returns false
// on a failure.
bool refreshMissingFlags(web::Context& ctx, orm::DB& db, const PresenceCheck& presence,
                         std::vector<models::RepoISO>& existing, IncrementalCounts& counts) {
  for (models::RepoISO& row : existing) {
    const bool was_missing = row.IsMissing;
    base::StatusOr<bool> missing = presence.IsMissing(row);
    if (!missing.ok()) {
      ctx.JSONError(500, "stat existing repo iso failed: " + missing.status().message());
      return false;
    }
    base::Status updated = repository::updateRepoISOMissingFlag(db, &row, *missing);
    if (!updated.ok()) {
      ctx.JSONError(500, "update missing flag failed: " + updated.message());
      return false;
    }
    if (!was_missing && row.IsMissing) ++counts.missing_marked;
    if (was_missing && !row.IsMissing) ++counts.missing_recovered;
  }
  return true;
}

// The scanned records whose path text no existing row holds, in scan order.
std::vector<models::RepoISO> newRecords(const std::vector<models::RepoISO>& existing,
                                        std::vector<models::RepoISO>& scanned) {
  std::unordered_set<std::string_view> known;
  known.reserve(existing.size());
  for (const models::RepoISO& row : existing) known.insert(row.Path);
  std::vector<models::RepoISO> fresh;
  for (models::RepoISO& rec : scanned) {
    if (known.count(rec.Path) == 0) fresh.push_back(std::move(rec));
  }
  return fresh;
}

bool lacksMetadata(const models::RepoISO& row) {
  return trimSpace(row.MD5).empty() || row.SizeBytes <= 0;
}

}  // namespace

void ForceNormalizeRepo(web::Context& ctx) {
  const Clock::time_point start = Clock::now();
  logStart(ctx, kFullOp);
  const std::string id = ctx.Param("id");
  std::optional<models::Repository> repo = loadRepoLogged(ctx, kFullOp, id);
  if (!repo) return;
  base::Log(base::StrFormat("%s: repo loaded id=%" PRIu64 " name=%s internal=%s root=%s db_file=%s",
                            kFullOp, repo->ID, base::Quote(repo->Name).c_str(),
                            base::FormatBool(repo->IsInternal), base::Quote(repo->RootPath).c_str(),
                            base::Quote(repo->DBFile).c_str()));
  std::optional<repository::RepoScopedDB> scoped = openScopedLogged(ctx, kFullOp, id, *repo);
  if (!scoped) return;
  base::Log(base::StrFormat("%s: scoped db ready id=%" PRIu64 " root_abs=%s db_path=%s", kFullOp,
                            repo->ID, base::Quote(scoped->root).c_str(),
                            base::Quote(scoped->db_path).c_str()));

  std::vector<models::RepoISO> records;
  {
    std::unique_lock<std::mutex> catalogue = repository::lockRepoCatalogue(scoped->db_path);
    base::Log(base::StrFormat("%s: collect stage start id=%" PRIu64 " root=%s", kFullOp, repo->ID,
                              base::Quote(scoped->root).c_str()));
    const Clock::time_point scan_start = Clock::now();
    std::optional<std::vector<models::RepoISO>> scanned =
        scanLogged(ctx, kFullOp, id, scoped->root);
    if (!scanned) return;
    records = std::move(*scanned);
    base::Log(base::StrFormat("%s: collect stage done id=%" PRIu64 " records=%zu elapsed=%s",
                              kFullOp, repo->ID, records.size(), since(scan_start).c_str()));

    base::Log(base::StrFormat("%s: rebuild stage start id=%" PRIu64 " db=%s records=%zu", kFullOp,
                              repo->ID, base::Quote(scoped->db_path).c_str(), records.size()));
    const Clock::time_point rebuild_start = Clock::now();
    base::Status rebuilt = normalization::rebuildRepoISOIndex(scoped->db, records);
    if (!rebuilt.ok()) {
      base::Log(base::StrFormat("%s: rebuild index failed id=%s db=%s error=%s", kFullOp,
                                id.c_str(), scoped->db_path.c_str(), rebuilt.message().c_str()));
      return ctx.JSONError(500, "rebuild repoisos failed: " + rebuilt.message());
    }
    base::Log(base::StrFormat("%s: rebuild stage done id=%" PRIu64 " elapsed=%s", kFullOp, repo->ID,
                              since(rebuild_start).c_str()));
  }

  normalization::StartAsyncPostIndexNormalization(repo->ID, scoped->db, scoped->root, records);
  base::Log(base::StrFormat("%s: done id=%" PRIu64 " name=%s root=%s db=%s indexed=%zu elapsed=%s",
                            kFullOp, repo->ID, base::Quote(repo->Name).c_str(),
                            base::Quote(scoped->root).c_str(), base::Quote(scoped->db_path).c_str(),
                            records.size(), since(start).c_str()));
  const int64_t count = static_cast<int64_t>(records.size());
  ctx.JSON(200, json::Map({
                    {"message", "normalize completed"},
                    {"repo_id", repo->ID},
                    {"root_path", scoped->root},
                    {"db_path", scoped->db_path},
                    {"iso_count", count},
                    {"normalize_async", true},
                    {"normalize_pending", count},
                    {"normalize_steps", stepList(normalization::DefaultStepNames())},
                    {"table_name", models::RepoISO::TableName()},
                }));
}

void ForceNormalizeRepoIncremental(web::Context& ctx) {
  const Clock::time_point start = Clock::now();
  logStart(ctx, kIncrementalOp);
  const std::string id = ctx.Param("id");
  std::optional<models::Repository> repo = loadRepoLogged(ctx, kIncrementalOp, id);
  if (!repo) return;
  std::optional<repository::RepoScopedDB> scoped = openScopedLogged(ctx, kIncrementalOp, id, *repo);
  if (!scoped) return;
  const uint64_t repo_id = repo->ID;

  IncrementalCounts counts;
  std::vector<models::RepoISO> existing;
  std::vector<models::RepoISO> fresh;
  {
    std::unique_lock<std::mutex> catalogue = repository::lockRepoCatalogue(scoped->db_path);
    const Clock::time_point scan_start = Clock::now();
    std::optional<std::vector<models::RepoISO>> scanned =
        scanLogged(ctx, kIncrementalOp, id, scoped->root);
    if (!scanned) return;
    counts.scanned = static_cast<int64_t>(scanned->size());
    base::Log(base::StrFormat("%s: collect done repo=%" PRIu64 " scanned=%lld elapsed=%s",
                              kIncrementalOp, repo_id, static_cast<long long>(counts.scanned),
                              since(scan_start).c_str()));

    const Clock::time_point load_start = Clock::now();
    auto rows = scoped->db->Find<models::RepoISO>();
    if (!rows.ok()) {
      base::Log(base::StrFormat("%s: query existing rows failed repo=%" PRIu64 " error=%s",
                                kIncrementalOp, repo_id, rows.status().message().c_str()));
      return ctx.JSONError(500, "query repoisos failed: " + rows.status().message());
    }
    existing = std::move(rows).value();
    counts.existing = static_cast<int64_t>(existing.size());
    base::Log(base::StrFormat("%s: loaded existing rows repo=%" PRIu64 " total=%lld elapsed=%s",
                              kIncrementalOp, repo_id, static_cast<long long>(counts.existing),
                              since(load_start).c_str()));

    base::StatusOr<std::string> storage_root = repository::storageRootOf(*repo);
    if (!storage_root.ok()) {
      return ctx.JSONError(500,
                           "stat existing repo iso failed: " + storage_root.status().message());
    }
    const PresenceCheck presence(repo_id, scoped->root, *storage_root);
    if (!refreshMissingFlags(ctx, *scoped->db, presence, existing, counts)) return;

    fresh = newRecords(existing, *scanned);
    if (!fresh.empty()) {
      const Clock::time_point insert_start = Clock::now();
      base::Status inserted = scoped->db->InsertBatch(fresh);
      if (!inserted.ok()) {
        base::Log(
            base::StrFormat("%s: insert new rows failed repo=%" PRIu64 " total_new=%zu error=%s",
                            kIncrementalOp, repo_id, fresh.size(), inserted.message().c_str()));
        return ctx.JSONError(500, "insert new repoisos failed: " + inserted.message());
      }
      base::Log(base::StrFormat("%s: inserted new rows repo=%" PRIu64 " total_new=%zu elapsed=%s",
                                kIncrementalOp, repo_id, fresh.size(),
                                since(insert_start).c_str()));
    }
  }
  counts.inserted = static_cast<int64_t>(fresh.size());

  std::vector<models::RepoISO> lacking;
  for (const models::RepoISO& row : existing) {
    if (row.IsMissing) {
      ++counts.missing_total;
    } else if (lacksMetadata(row)) {
      lacking.push_back(row);
    }
  }
  counts.missing_meta = static_cast<int64_t>(lacking.size());

  if (!fresh.empty()) {
    normalization::StartAsyncPostIndexNormalization(repo_id, scoped->db, scoped->root, fresh);
  }
  if (!lacking.empty()) {
    normalization::StartAsyncMetadataBackfill(repo_id, scoped->db, scoped->root, lacking);
  }

  base::Log(base::StrFormat(
      "%s: done repo=%" PRIu64
      " root=%s db=%s scanned=%lld inserted=%lld existing=%lld "
      "missing_marked=%lld missing_recovered=%lld missing_total=%lld missing_meta=%lld "
      "elapsed=%s",
      kIncrementalOp, repo_id, base::Quote(scoped->root).c_str(),
      base::Quote(scoped->db_path).c_str(), static_cast<long long>(counts.scanned),
      static_cast<long long>(counts.inserted), static_cast<long long>(counts.existing),
      static_cast<long long>(counts.missing_marked),
      static_cast<long long>(counts.missing_recovered),
      static_cast<long long>(counts.missing_total), static_cast<long long>(counts.missing_meta),
      since(start).c_str()));
  ctx.JSON(200, json::Map({
                    {"message", "incremental normalize triggered"},
                    {"repo_id", repo_id},
                    {"root_path", scoped->root},
                    {"db_path", scoped->db_path},
                    {"scanned_iso_count", counts.scanned},
                    {"existing_iso_count", counts.existing},
                    {"existing_missing_marked_count", counts.missing_marked},
                    {"existing_missing_recovered_count", counts.missing_recovered},
                    {"existing_missing_total_count", counts.missing_total},
                    {"inserted_new_iso_count", counts.inserted},
                    {"existing_missing_meta_count", counts.missing_meta},
                    {"new_records_async_steps", stepList(normalization::DefaultStepNames())},
                    {"existing_async_steps", stepList({"file-size-backfill", "md5-backfill"})},
                    {"normalize_async", true},
                }));
}

}  // namespace handlers
