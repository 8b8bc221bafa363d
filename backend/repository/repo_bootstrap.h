// Keeping a repository's registry row (main database) and its metadata row
// (the repository's own database) in step. The metadata row is the source of
// truth; the registry row caches its "repo_uuid", "name" and "basic".
//
// Bootstrapping a repository opens its database (creating it when missing),
// ensures the metadata row, refuses an identity that does not belong to this
// registry row, and copies the three fields into the registry row.
//
// `main_db`, where a function takes it, is the main database.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "models/repo_info.h"
#include "models/repository.h"
#include "orm/conn.h"
#include "repository/main_db_file.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"

namespace repository {

// Ok when the pair belongs together: the trimmed UUIDs are equal or the
// registry's is blank, the metadata UUID is not blank, and no other registry
// row (another id) holds the metadata UUID. Otherwise kConflict with
// "repo_uuid conflict global=%q repo_db=%q", "repo_info repo_uuid is empty"
// or "repo_uuid %q already bound by another repository". A failure of the
// registry query is returned unchanged (kind kept, not kConflict).
base::Status DetectRepositoryBindingConflict(orm::Conn& main_db, const models::Repository& repo,
                                             const models::RepoInfo& info);

// Copies the metadata row's "repo_uuid", "name" and "basic" into the registry
// row `repo.ID` when one of them differs (exact comparison), writing only
// those three columns (and "updated_at"), and logs
// "SyncRepositoryCacheFromRepoInfo: updated repo id=%d repoUUID=%q name=%q
// basic=%t". Nothing is written or logged when all three are equal. A
// registry row that no longer exists is kNotFound "record not found" (it is
// never re-created).
base::Status SyncRepositoryCacheFromRepoInfo(orm::Conn& main_db, const models::Repository& repo,
                                             const models::RepoInfo& info);

// Opens the repository database as `opening` says (RepoDBOpening: a bound
// repository's database must be at its place; its first one is created
// with kFirst), ensures its
// metadata row, checks the binding and syncs the registry row's cache, then
// logs "BootstrapSingleRepository: synced repo id=%d name=%q repoUUID=%q
// db=%s". Errors: "open repo db failed: ...", "ensure repo_info failed for
// db=<path>: ...", the binding conflict unchanged (logged as
// "BootstrapSingleRepository: binding conflict ..."; the registry row is left
// as it was), "sync repository cache failed: ...". The repository handle is
// released before returning. `cache_updated`, when given, tells whether the
// sync wrote the registry row; with a sync error, whether it set out to (the
// row may or may not be written then).
base::Status BootstrapSingleRepository(Registry& registry, const models::Repository& repo,
                                       bool* cache_updated = nullptr,
                                       RepoDBOpening opening = RepoDBOpening::kBinding);

// Start-up: bootstraps every registry row in id order. A failing row is
// logged ("BootstrapRepositories: repo id=%d name=%q failed: %v") and the
// others still run; the result joins "repo id=%d name=%q: <error>" of every
// failed row with line feeds. Without failures logs "BootstrapRepositories:
// completed total=%d". A failed registry query is "query repositories
// failed: ...". The caller logs an error as "启动仓库元信息同步失败: %v".
base::Status BootstrapRepositories(Registry& registry);

struct MetadataCacheRefresh {
  // Rows whose cached "repo_uuid", "name" or "basic" changed.
  int changed = 0;
  // "repo id=%d name=%q: <error>" or "repo id=%d reload failed: <error>",
  // in row order.
  std::vector<base::Status> errors;
};

// For a listing: bootstraps every row of `repos` whose root path is not blank
// (others are skipped), reads each row whose cache the sync wrote again and
// counts those whose cached fields changed. Logs nothing of its own.
MetadataCacheRefresh RefreshRepositoryMetadataCaches(Registry& registry,
                                                     const std::vector<models::Repository>& repos);
// As above with the main database file's state as the caller found it after
// reading `repos` (ListRegistryRows gives it), so that it is not read again;
// nullopt when it was in doubt. Taking it in took in the notified file
// changes of that moment too (repository/main_db_file.h).
MetadataCacheRefresh RefreshRepositoryMetadataCaches(Registry& registry,
                                                     const std::vector<models::Repository>& repos,
                                                     std::optional<MainDBFile> main);

// Writes a new name (stored as given, untrimmed) and basic flag into the
// repository's metadata row, with add_button and delete_button following the
// basic flag; saves only when one of the four changed. The binding is checked
// first and a conflict returned unchanged. The registry row is not written:
// the caller bootstraps the repository afterwards. Errors: "open repo db
// failed: ...", "ensure repo_info failed for db=<path>: ...", "save repo_info
// failed for db=<path>: ...".
base::Status writeRepoInfoMetadata(Registry& registry, const models::Repository& repo,
                                   std::string_view next_name, bool next_basic);

}  // namespace repository
