#include "repository/repo_bootstrap.h"

#include <string>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"

namespace repository {
namespace {

unsigned long long U64(uint64_t v) { return static_cast<unsigned long long>(v); }

// "repo id=%d name=%q: <cause>", keeping the cause's kind.
base::Status RowError(const models::Repository& repo, const base::Status& cause) {
  return cause.Wrap(
      base::StrFormat("repo id=%llu name=%s", U64(repo.ID), base::Quote(repo.Name).c_str()));
}

// An opened repository database with its ensured metadata row.
struct EnsuredRepo {
  RepoScopedDB scoped;
  models::RepoInfo info;
};

// The first two steps shared by the bootstrap and the metadata write.
base::StatusOr<EnsuredRepo> OpenAndEnsure(const models::Repository& repo) {
  base::StatusOr<RepoScopedDB> opened = openRepoScopedDB(repo);
  if (!opened.ok()) return opened.status().Wrap("open repo db failed");
  EnsuredRepo out{std::move(opened).value(), {}};
  base::StatusOr<models::RepoInfo> info = EnsureRepoInfoFromRepository(*out.scoped.db, repo);
  if (!info.ok()) {
    return info.status().Wrap("ensure repo_info failed for db=" + out.scoped.db_path);
  }
  out.info = std::move(info).value();
  return out;
}

}  // namespace

base::Status DetectRepositoryBindingConflict(orm::Conn& main_db, const models::Repository& repo,
                                             const models::RepoInfo& info) {
  const std::string global_uuid = base::TrimUnicodeSpace(repo.RepoUUID);
  const std::string repo_uuid = base::TrimUnicodeSpace(info.RepoUUID);
  if (!global_uuid.empty() && !repo_uuid.empty() && global_uuid != repo_uuid) {
    return base::ConflictError("repo_uuid conflict global=" + base::Quote(global_uuid) +
                               " repo_db=" + base::Quote(repo_uuid));
  }
  if (repo_uuid.empty()) return base::ConflictError("repo_info repo_uuid is empty");
  ASSIGN_OR_RETURN(int64_t others, main_db.Count<models::Repository>(
                                       "repo_uuid = ? AND id <> ?",
                                       {orm::ToValue(repo_uuid), orm::ToValue(repo.ID)}));
  if (others > 0) {
    return base::ConflictError("repo_uuid " + base::Quote(repo_uuid) +
                               " already bound by another repository");
  }
  return base::Status::Ok();
}

namespace {

bool CacheMatches(const models::Repository& repo, const models::RepoInfo& info) {
  return repo.RepoUUID == info.RepoUUID && repo.Name == info.Name && repo.Basic == info.Basic;
}

}  // namespace

base::Status SyncRepositoryCacheFromRepoInfo(orm::Conn& main_db, const models::Repository& repo,
                                             const models::RepoInfo& info) {
  if (CacheMatches(repo, info)) return base::Status::Ok();
  // Only the three cached columns are written, so a concurrent change of the
  // row's other columns (a new location, say) is not overwritten by this copy.
  const orm::Assignments cached = {
      {"repo_uuid", orm::ToValue(info.RepoUUID)},
      {"name", orm::ToValue(info.Name)},
      {"basic", orm::ToValue(info.Basic)},
  };
  ASSIGN_OR_RETURN(int64_t affected, main_db.Update<models::Repository>(repo.ID, cached));
  if (affected == 0) return base::NotFoundError("record not found");
  base::Log(
      base::StrFormat("SyncRepositoryCacheFromRepoInfo: updated repo id=%llu repoUUID=%s "
                      "name=%s basic=%s",
                      U64(repo.ID), base::Quote(info.RepoUUID).c_str(),
                      base::Quote(info.Name).c_str(), base::FormatBool(info.Basic)));
  return base::Status::Ok();
}

base::Status BootstrapSingleRepository(orm::Conn& main_db, const models::Repository& repo,
                                       bool* cache_updated) {
  if (cache_updated != nullptr) *cache_updated = false;
  ASSIGN_OR_RETURN(EnsuredRepo ensured, OpenAndEnsure(repo));
  const std::string& db_path = ensured.scoped.db_path;

  base::Status conflict = DetectRepositoryBindingConflict(main_db, repo, ensured.info);
  if (!conflict.ok()) {
    base::Log(base::StrFormat(
        "BootstrapSingleRepository: binding conflict repo id=%llu global_uuid=%s "
        "repo_info_uuid=%s db=%s error=%s",
        U64(repo.ID), base::Quote(repo.RepoUUID).c_str(),
        base::Quote(ensured.info.RepoUUID).c_str(), db_path.c_str(), conflict.message().c_str()));
    return conflict;
  }
  base::Status synced = SyncRepositoryCacheFromRepoInfo(main_db, repo, ensured.info);
  if (!synced.ok()) return synced.Wrap("sync repository cache failed");
  if (cache_updated != nullptr) *cache_updated = !CacheMatches(repo, ensured.info);

  base::Log(
      base::StrFormat("BootstrapSingleRepository: synced repo id=%llu name=%s repoUUID=%s "
                      "db=%s",
                      U64(repo.ID), base::Quote(repo.Name).c_str(),
                      base::Quote(ensured.info.RepoUUID).c_str(), db_path.c_str()));
  return base::Status::Ok();
}

base::Status BootstrapRepositories(orm::Conn& main_db) {
  base::StatusOr<std::vector<models::Repository>> rows =
      main_db.Find<models::Repository>("", {}, "id ASC");
  if (!rows.ok()) return rows.status().Wrap("query repositories failed");

  std::vector<base::Status> failures;
  for (const models::Repository& repo : *rows) {
    base::Status st = BootstrapSingleRepository(main_db, repo);
    if (st.ok()) continue;
    base::Log(base::StrFormat("BootstrapRepositories: repo id=%llu name=%s failed: %s",
                              U64(repo.ID), base::Quote(repo.Name).c_str(), st.message().c_str()));
    failures.push_back(RowError(repo, st));
  }
  if (failures.empty()) {
    base::Log(base::StrFormat("BootstrapRepositories: completed total=%zu", rows->size()));
    return base::Status::Ok();
  }
  std::string joined;
  for (const base::Status& failure : failures) {
    if (!joined.empty()) joined += "\n";
    joined += failure.message();
  }
  return base::Status(failures.front().kind(), std::move(joined));
}

base::Status BootstrapRepositories(const std::shared_ptr<orm::DB>& main_db) {
  if (!main_db) return base::InternalError("database is not initialized");
  return BootstrapRepositories(*main_db);
}

MetadataCacheRefresh RefreshRepositoryMetadataCaches(orm::Conn& main_db,
                                                     const std::vector<models::Repository>& repos) {
  MetadataCacheRefresh out;
  for (const models::Repository& repo : repos) {
    if (base::TrimUnicodeSpace(repo.RootPath).empty()) continue;
    bool cache_updated = false;
    base::Status st = BootstrapSingleRepository(main_db, repo, &cache_updated);
    if (!st.ok()) {
      out.errors.push_back(RowError(repo, st));
      continue;
    }
    // The row as listed is the row as stored unless the sync wrote it.
    if (!cache_updated) continue;
    base::StatusOr<models::Repository> reloaded = main_db.FindByKey<models::Repository>(repo.ID);
    if (!reloaded.ok()) {
      out.errors.push_back(
          reloaded.status().Wrap(base::StrFormat("repo id=%llu reload failed", U64(repo.ID))));
      continue;
    }
    if (reloaded->RepoUUID != repo.RepoUUID || reloaded->Name != repo.Name ||
        reloaded->Basic != repo.Basic) {
      ++out.changed;
    }
  }
  return out;
}

base::Status writeRepoInfoMetadata(orm::Conn& main_db, const models::Repository& repo,
                                   std::string_view next_name, bool next_basic) {
  ASSIGN_OR_RETURN(EnsuredRepo ensured, OpenAndEnsure(repo));
  RETURN_IF_ERROR(DetectRepositoryBindingConflict(main_db, repo, ensured.info));

  models::RepoInfo& info = ensured.info;
  bool changed = false;
  if (info.Name != next_name) {
    info.Name = std::string(next_name);
    changed = true;
  }
  for (bool* field : {&info.Basic, &info.AddButton, &info.DeleteButton}) {
    if (*field != next_basic) {
      *field = next_basic;
      changed = true;
    }
  }
  if (!changed) return base::Status::Ok();
  base::Status saved = ensured.scoped.db->Save(info);
  if (!saved.ok()) return saved.Wrap("save repo_info failed for db=" + ensured.scoped.db_path);
  return base::Status::Ok();
}

}  // namespace repository
