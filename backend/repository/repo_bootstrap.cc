#include "repository/repo_bootstrap.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "fs/change_watch.h"
#include "repository/main_db_file.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/repo_state_cache.h"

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
  RepoDatabase scoped;
  models::RepoInfo info;
};

// The first two steps shared by the bootstrap and the metadata write.
base::StatusOr<EnsuredRepo> OpenAndEnsure(Registry& registry, const models::Repository& repo,
                                          RepoDBOpening opening) {
  base::StatusOr<RepoDatabase> opened = openRepoScopedDB(registry, repo, opening);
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

namespace {

// The main database file's state (MainDBFile) is taken once before a
// listing's binding checks, and again after any write the listing makes to
// it. One state serves all the binding checks of a listing: the registry
// rows the listing checks were read before it was taken (or stand for the
// registry in it, see registry_memo.h), so the checks answer for the
// registry as it stood at one moment after that read, as one query would. A
// commit by anyone after that moment moves the change counter, and the next
// listing finds a state no memo holds.

// DetectRepositoryBindingConflict, answered from the memo when the main
// database provably did not change since the same pair passed (`main`, the
// listing's state of it, given and the one the pair passed in): the query's
// count cannot have changed then.
base::Status CheckBinding(Registry& registry, const models::Repository& repo,
                          const models::RepoInfo& info, const MainDBFile* main) {
  if (main == nullptr) return DetectRepositoryBindingConflict(registry.Main(), repo, info);
  const std::string global_uuid = base::TrimUnicodeSpace(repo.RepoUUID);
  const std::string repo_uuid = base::TrimUnicodeSpace(info.RepoUUID);
  RepoStateCache& cache = registry.Cache();
  if (cache.BindingPassed(repo.ID, global_uuid, repo_uuid, *main)) return base::Status::Ok();
  RETURN_IF_ERROR(DetectRepositoryBindingConflict(registry.Main(), repo, info));
  cache.RememberBinding(repo.ID, global_uuid, repo_uuid, *main);
  return base::Status::Ok();
}

// The steps of a bootstrap after the metadata row is known: the binding
// check, the sync and the log line.
base::Status FinishBootstrap(Registry& registry, const models::Repository& repo,
                             const models::RepoInfo& info, const std::string& db_path,
                             const MainDBFile* main, bool* cache_updated) {
  base::Status conflict = CheckBinding(registry, repo, info, main);
  if (!conflict.ok()) {
    base::Log(base::StrFormat(
        "BootstrapSingleRepository: binding conflict repo id=%llu global_uuid=%s "
        "repo_info_uuid=%s db=%s error=%s",
        U64(repo.ID), base::Quote(repo.RepoUUID).c_str(), base::Quote(info.RepoUUID).c_str(),
        db_path.c_str(), conflict.message().c_str()));
    return conflict;
  }
  if (cache_updated != nullptr) *cache_updated = !CacheMatches(repo, info);
  base::Status synced = SyncRepositoryCacheFromRepoInfo(registry.Main(), repo, info);
  if (!synced.ok()) return synced.Wrap("sync repository cache failed");

  // Written for every repository of every listing: appended into one
  // buffer rather than formatted.
  const std::string name = base::Quote(repo.Name);
  const std::string uuid = base::Quote(info.RepoUUID);
  char id[24];
  const int id_len = std::snprintf(id, sizeof(id), "%llu", U64(repo.ID));
  constexpr std::string_view kSynced = "BootstrapSingleRepository: synced repo id=";
  std::string line;
  line.reserve(kSynced.size() + 24 + name.size() + uuid.size() + db_path.size() + 24);
  line.append(kSynced).append(id, static_cast<size_t>(id_len)).append(" name=").append(name);
  line.append(" repoUUID=").append(uuid).append(" db=").append(db_path);
  base::Log(line);
  return base::Status::Ok();
}

// The state of a located database file through a kept handle on it: the
// status the locator took and the header read through the handle, both
// before any read of the rows. nullopt when the state is in doubt (a
// journal beside the file, an unreadable header, one of the WAL format).
std::optional<RepoDBFileState> ReadFileState(orm::DB& db, const LocatedRepoDB& located) {
  RepoDBFileState state;
  state.dev = located.st.st_dev;
  state.ino = located.st.st_ino;
  state.size = located.st.st_size;
  state.ctime = located.st.st_ctim;
  state.mtime = located.st.st_mtim;
  if (!db.ReadFileStart(state.header, kRepoDBHeaderSize).ok()) return std::nullopt;
  if (!repoDBHeaderTracksWrites(state.header) || located.JournalPresent()) return std::nullopt;
  return state;
}

// As ReadFileState for a database without a kept handle: the header is read
// by opening the file for that alone.
std::optional<RepoDBFileState> ReadUnkeptFileState(const LocatedRepoDB& located) {
  RepoDBFileState state;
  state.dev = located.st.st_dev;
  state.ino = located.st.st_ino;
  state.size = located.st.st_size;
  state.ctime = located.st.st_ctim;
  state.mtime = located.st.st_mtim;
  if (!located.ReadStart(state.header, kRepoDBHeaderSize)) return std::nullopt;
  if (!repoDBHeaderTracksWrites(state.header) || located.JournalPresent()) return std::nullopt;
  return state;
}

// Reads and ensures the metadata row through `db`; when the file's state was
// taken before the read and the ensure wrote nothing, the row is remembered
// with that state through `remember`, and with `watched` when given (a stamp
// taken before the location and `state` were examined).
base::StatusOr<models::RepoInfo> EnsureAndRemember(
    RepoStateCache& cache, orm::DB& db, const models::Repository& repo, const std::string& db_path,
    const std::optional<RepoDBFileState>& state, const std::optional<fs::ChangeStamp>& watched,
    void (RepoStateCache::*remember)(const std::string&, std::shared_ptr<const RepoInfoMemo>)) {
  bool wrote = false;
  base::StatusOr<models::RepoInfo> info = EnsureRepoInfoFromRepository(db, repo, &wrote);
  if (!info.ok()) return info.status().Wrap("ensure repo_info failed for db=" + db_path);
  if (state && !wrote) {
    auto remembered = std::make_shared<RepoInfoMemo>();
    remembered->state = *state;
    remembered->registry_basic = repo.Basic;
    remembered->info = *info;
    remembered->watched = watched;
    (cache.*remember)(db_path, std::move(remembered));
  }
  return info;
}

// The memo of a kept database when its stamp still holds: nothing on the way
// to the file, at its name or in it changed since the memo's state was
// taken, so the state is the file's now. With the same registry basic flag,
// the ensure would write nothing and give the memo's row.
std::shared_ptr<const RepoInfoMemo> WatchedMemo(RepoStateCache& cache, const RepoDBPlace& place,
                                                const models::Repository& repo) {
  std::shared_ptr<const RepoInfoMemo> memo = cache.FindKeptMemo(place.paths.db_path);
  if (!memo || !memo->watched || memo->registry_basic != repo.Basic ||
      !fs::Unchanged(*memo->watched)) {
    return nullptr;
  }
  return memo;
}

// The memo found again in the state it stands for, under a stamp taken
// before that state was: the next listing may take it without a look.
void Restamp(RepoStateCache& cache, const std::string& db_path, const RepoInfoMemo& memo,
             const std::optional<fs::ChangeStamp>& watched) {
  if (!watched) return;
  auto restamped = std::make_shared<RepoInfoMemo>(memo);
  restamped->watched = watched;
  cache.RememberKept(db_path, std::move(restamped));
}

// The bootstrap of a listed repository whose handle is not kept (an external
// one): as BootstrapListedRepository, with its memo kept by path and each
// full read on a handle of its own.
base::Status BootstrapUnkeptRepository(Registry& registry, const models::Repository& repo,
                                       const LocatedRepoDB& located, const MainDBFile* main,
                                       bool* cache_updated) {
  const std::string& db_path = located.db_path();
  const std::optional<RepoDBFileState> state = ReadUnkeptFileState(located);
  std::shared_ptr<const RepoInfoMemo> memo = registry.Cache().FindUnkeptMemo(db_path);
  if (memo && state && memo->registry_basic == repo.Basic && memo->state == *state) {
    return FinishBootstrap(registry, repo, memo->info, db_path, main, cache_updated);
  }
  base::StatusOr<RepoDatabase> opened =
      openRepoScopedDBAt(registry, repo, located.paths(), RepoDBOpening::kBinding);
  if (!opened.ok()) return opened.status().Wrap("open repo db failed");
  ASSIGN_OR_RETURN(models::RepoInfo info,
                   EnsureAndRemember(registry.Cache(), *opened->db, repo, db_path, state,
                                     std::nullopt, &RepoStateCache::RememberUnkept));
  return FinishBootstrap(registry, repo, info, db_path, main, cache_updated);
}

// The bootstrap of one listed repository. Its metadata row comes from the
// memo when the database file is provably in the state in which the row was
// last read and ensured (with the same registry basic flag: then the ensure
// would write nothing and give that row); otherwise it is read and ensured
// through the location found, and remembered when the ensure wrote nothing.
//
// A kept database (one on the home disk) whose place is watched needs no look
// at all while its memo's stamp holds; otherwise a stamp is taken before the
// location is examined and goes with the memo made or found again.
base::Status BootstrapListedRepository(Registry& registry, const models::Repository& repo,
                                       RepoDBLocator& locator, const MainDBFile* main,
                                       bool* cache_updated) {
  std::optional<fs::ChangeStamp> watched;
  if (repo.Basic || repo.IsInternal) {
    if (std::shared_ptr<const RepoDBPlace> place = locator.PlaceOf(repo)) {
      if (std::shared_ptr<const RepoInfoMemo> memo = WatchedMemo(registry.Cache(), *place, repo)) {
        return FinishBootstrap(registry, repo, memo->info, place->paths.db_path, main,
                               cache_updated);
      }
      watched = watchRepoDBPlace(*place);
    }
  }
  std::optional<LocatedRepoDB> located = locator.Locate(repo);
  if (!located) {
    ASSIGN_OR_RETURN(EnsuredRepo ensured, OpenAndEnsure(registry, repo, RepoDBOpening::kBinding));
    return FinishBootstrap(registry, repo, ensured.info, ensured.scoped.db_path, main,
                           cache_updated);
  }
  if (!repo.Basic && !repo.IsInternal) {
    return BootstrapUnkeptRepository(registry, repo, *located, main, cache_updated);
  }
  const std::string& db_path = located->db_path();
  std::shared_ptr<const RepoInfoMemo> memo;
  std::shared_ptr<orm::DB> kept = registry.Cache().FindHandle(db_path, located->st, &memo);
  std::optional<RepoDBFileState> state;
  if (kept) state = ReadFileState(*kept, *located);
  if (memo && state && memo->registry_basic == repo.Basic && memo->state == *state) {
    Restamp(registry.Cache(), db_path, *memo, watched);
    return FinishBootstrap(registry, repo, memo->info, db_path, main, cache_updated);
  }
  if (memo && state && std::memcmp(memo->state.header, state->header, kRepoDBHeaderSize) == 0 &&
      !(memo->state == *state)) {
    // The file was written without its header changing (bytes copied over it
    // from a copy of the same size and change counter, say): the pages that
    // the kept handle's connections hold are checked against that counter
    // and would pass, so the handle goes and the file is opened afresh.
    registry.Cache().Forget(db_path);
    kept.reset();
    state.reset();
  }

  base::StatusOr<RepoDatabase> opened =
      openRepoScopedDBAt(registry, repo, located->paths(), RepoDBOpening::kBinding);
  if (!opened.ok()) return opened.status().Wrap("open repo db failed");
  if (!kept) {
    // A handle opened just now is kept when the file allows; its state is
    // taken through it before the row is read.
    kept = registry.Cache().FindHandle(db_path, located->st);
    if (kept == opened->db) state = ReadFileState(*kept, *located);
  } else if (kept != opened->db) {
    state.reset();
  }
  ASSIGN_OR_RETURN(models::RepoInfo info,
                   EnsureAndRemember(registry.Cache(), *opened->db, repo, db_path, state, watched,
                                     &RepoStateCache::RememberKept));
  return FinishBootstrap(registry, repo, info, db_path, main, cache_updated);
}

}  // namespace

base::Status BootstrapSingleRepository(Registry& registry, const models::Repository& repo,
                                       bool* cache_updated, RepoDBOpening opening) {
  if (cache_updated != nullptr) *cache_updated = false;
  ASSIGN_OR_RETURN(EnsuredRepo ensured, OpenAndEnsure(registry, repo, opening));
  return FinishBootstrap(registry, repo, ensured.info, ensured.scoped.db_path,
                         /*main=*/nullptr, cache_updated);
}

base::Status BootstrapRepositories(Registry& registry) {
  orm::Conn& main_db = registry.Main();
  base::StatusOr<std::vector<models::Repository>> rows =
      main_db.Find<models::Repository>("", {}, "id ASC");
  if (!rows.ok()) return rows.status().Wrap("query repositories failed");

  std::vector<base::Status> failures;
  for (const models::Repository& repo : *rows) {
    base::Status st = BootstrapSingleRepository(registry, repo);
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

MetadataCacheRefresh RefreshRepositoryMetadataCaches(Registry& registry,
                                                     const std::vector<models::Repository>& repos) {
  return RefreshRepositoryMetadataCaches(registry, repos,
                                         ExamineMainDBFile(registry.Cache(), registry.Main()));
}

MetadataCacheRefresh RefreshRepositoryMetadataCaches(Registry& registry,
                                                     const std::vector<models::Repository>& repos,
                                                     std::optional<MainDBFile> main) {
  orm::Conn& main_db = registry.Main();
  // A state of the main database comes from ExamineMainDBFile, which took in
  // the notified changes; without one they are taken in here, before any
  // repository's memo is trusted.
  if (!main) fs::TakeInChanges();
  MetadataCacheRefresh out;
  registry.Cache().WantHandles(repos.size());
  RepoDBLocator locator(registry);
  for (const models::Repository& repo : repos) {
    if (base::TrimUnicodeSpace(repo.RootPath).empty()) continue;
    bool cache_updated = false;
    base::Status st =
        BootstrapListedRepository(registry, repo, locator, main ? &*main : nullptr, &cache_updated);
    // The sync wrote the registry, or set out to and failed: the checks after
    // it take the file's state afresh, never one from before a write.
    if (cache_updated) main = ExamineMainDBFile(registry.Cache(), main_db);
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

base::Status writeRepoInfoMetadata(Registry& registry, const models::Repository& repo,
                                   std::string_view next_name, bool next_basic) {
  ASSIGN_OR_RETURN(EnsuredRepo ensured, OpenAndEnsure(registry, repo, RepoDBOpening::kBinding));
  RETURN_IF_ERROR(DetectRepositoryBindingConflict(registry.Main(), repo, ensured.info));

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
