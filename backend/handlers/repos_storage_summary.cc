#include "handlers/repos_storage_summary.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "base/system_text.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "models/repoiso.h"
#include "records/catalogue_queries.h"
#include "repository/repo_runtime_db.h"

namespace handlers {
namespace {

struct FileSystemSpace {
  int64_t available_bytes = 0;
  int64_t total_bytes = 0;
};

// Capacity of the file system holding `path`. Block counts are in units of
// the fragment size; file systems that leave it zero count in blocks.
base::StatusOr<FileSystemSpace> FileSystemSpaceOf(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return base::IOError(base::ErrnoText(errno));
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  FileSystemSpace out;
  out.available_bytes = static_cast<int64_t>(static_cast<uint64_t>(st.f_bavail) * unit);
  out.total_bytes = static_cast<int64_t>(static_cast<uint64_t>(st.f_blocks) * unit);
  return out;
}

}  // namespace

void GetRepoStorageSummary(web::Context& ctx) {
  std::optional<models::Repository> repo = loadRepositoryOrAnswer(ctx);
  if (!repo) return;
  std::optional<repository::RepoDatabase> scoped = openRepoDBOrAnswer(ctx, *repo);
  if (!scoped) return;
  orm::DB& repo_db = *scoped->db;

  base::StatusOr<int64_t> iso_count = records::CountRecords(repo_db);
  if (!iso_count.ok()) {
    return ctx.JSONError(500, "count repoisos failed: " + iso_count.status().message());
  }
  base::StatusOr<int64_t> known = records::CountRecordsOfKnownSize(repo_db);
  if (!known.ok()) {
    return ctx.JSONError(500, "count known size failed: " + known.status().message());
  }
  base::StatusOr<int64_t> total = records::SumKnownRecordSizes(repo_db);
  if (!total.ok()) return ctx.JSONError(500, "sum size failed: " + total.status().message());
  base::StatusOr<FileSystemSpace> space = FileSystemSpaceOf(scoped->root);
  if (!space.ok()) return ctx.JSONError(500, "statfs failed: " + space.status().message());

  // Records added or measured between the statements can make the
  // difference negative.
  const int64_t missing = std::max<int64_t>(*iso_count - *known, 0);
  ctx.JSON(200, json::Map({{"available_bytes", space->available_bytes},
                           {"db_path", scoped->db_path},
                           {"disk_total_bytes", space->total_bytes},
                           {"has_incomplete_size", *iso_count - *known >= 1},
                           {"iso_count", *iso_count},
                           {"repo_id", repo->ID},
                           {"repo_name", repo->Name},
                           {"root_path", scoped->root},
                           {"size_known_count", *known},
                           {"size_missing_count", missing},
                           {"total_size_bytes", *total}}));
}

}  // namespace handlers
