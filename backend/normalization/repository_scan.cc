/*
 * Works out which parts of a repository's root a scan leaves out, and applies that both to a fresh
 * walk and to a scan already taken. The parts left out are the roots of other registered
 * repositories and the folders holding their databases, plus database files. Each entry is stored
 * relative to the root twice, once by text and once with links resolved, so either spelling of the
 * same place is caught. isExcluded tests a relative path by exact file match or by any leading
 * folder. Every public function reads the registry through scanExclusionsOf first and fails with
 * its error.
 */
#include "normalization/repository_scan.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/path.h"

namespace normalization {
namespace {

// `path` relative to `root` when it lies strictly below it, else empty.
std::string below(std::string_view root, std::string_view path) {
  // An empty root or path adds nothing. dirOrEmpty passes an empty database path through as empty,
  // so it ends here.
  if (root.empty() || path.empty()) return {};
  // Only kInside counts, so the root itself never becomes an exclusion.
  if (repository::relateRoots(path, root) != repository::RootRelation::kInside) return {};
  base::StatusOr<std::string> rel = base::Rel(root, path);
  // A path that base::Rel cannot relate gives empty and is ignored by the caller.
  return rel.ok() ? *rel : std::string();
}

// Adds `path`, as seen from the root by text and from the resolved root with
// links resolved, to `into`.
void addBelow(const std::string& root, const std::string& resolved_root, const std::string& path,
              const std::string& resolved_path, std::unordered_set<std::string>& into) {
  // Two spellings are tried. If the scanned root is the link "alias" pointing to "real", another
  // root at "real/ra" fails the text test but gives "ra" through the resolved paths.
  if (std::string rel = below(root, path); !rel.empty()) into.insert(std::move(rel));
  if (std::string rel = below(resolved_root, resolved_path); !rel.empty()) {
    into.insert(std::move(rel));
  }
}

std::string dirOrEmpty(const std::string& path) {
  // Keeps an empty path empty rather than passing it to base::Dir.
  return path.empty() ? std::string() : base::Dir(path);
}

}  // namespace

ScanExclusions exclusionsBelow(const std::string& root, const std::string& own_db_path,
                               const std::vector<repository::RegisteredPlace>& others) {
  ScanExclusions out;
  const std::string resolved_root = repository::resolvedPathOrEmpty(root);
  // The own database is left out only as a file. The folder it lies in is still walked.
  addBelow(root, resolved_root, own_db_path, repository::resolvedPathOrEmpty(own_db_path),
           out.files);
  for (const repository::RegisteredPlace& other : others) {
    // Another repository's root below ours drops its whole subtree, because its files belong to
    // that repository.
    addBelow(root, resolved_root, other.root, other.resolved_root, out.folders);
    const std::string db_dir = dirOrEmpty(other.db_path);
    const std::string resolved_db_dir = dirOrEmpty(other.resolved_db_path);
    // The folder holding another repository's database is dropped whole. For a database at
    // "dbs/rc.iso.db" this puts "dbs" in folders, which also hides "dbs/c.iso".
    addBelow(root, resolved_root, db_dir, resolved_db_dir, out.folders);
    // A database lying right in the root (a second registration of one
    // folder): the file goes, the folder stays.
    if (repository::relateRoots(db_dir, root) == repository::RootRelation::kSame ||
        (!resolved_root.empty() && resolved_db_dir == resolved_root)) {
      addBelow(root, resolved_root, other.db_path, other.resolved_db_path, out.files);
    }
  }
  return out;
}

base::StatusOr<ScanExclusions> scanExclusionsOf(repository::Registry& registry,
                                                const models::Repository& repo,
                                                const repository::RepoDatabase& repo_db) {
  ASSIGN_OR_RETURN(std::vector<repository::RegisteredPlace> others,
                   repository::otherRegisteredPlaces(registry, repo.ID));
  return exclusionsBelow(repo_db.root, repo_db.db_path, others);
}

bool isExcluded(const ScanExclusions& skip, std::string_view rel) {
  // The whole relative path must match for a file exclusion.
  if (skip.files.count(std::string(rel)) > 0) return true;
  // Each prefix up to a slash is tested. For "x/deep/d.iso" these are "x" and "x/deep". For
  // "x/deeper/e.iso" they are "x" and "x/deeper", so a folder only matches at a slash boundary.
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    if (skip.folders.count(std::string(rel.substr(0, slash))) > 0) return true;
  }
  return false;
}

base::Status dropNowExcluded(repository::Registry& registry, const models::Repository& repo,
                             const repository::RepoDatabase& repo_db, ScannedISOList* list) {
  ASSIGN_OR_RETURN(ScanExclusions skip, scanExclusionsOf(registry, repo, repo_db));
  // With no exclusions the list is left untouched.
  if (skip.empty()) return base::Status::Ok();
  bool any = false;
  // A first pass only looks for a hit, so the list is rebuilt only when something must go.
  for (size_t i = 0; i < list->Size() && !any; ++i) any = isExcluded(skip, list->Path(i));
  if (!any) return base::Status::Ok();
  ScannedISOList kept;
  for (size_t i = 0; i < list->Size(); ++i) {
    if (std::string path = list->Path(i); !isExcluded(skip, path)) kept.Append(path);
  }
  // Re-sorted so the rebuilt list stays in path order.
  kept.SortByPath();
  *list = std::move(kept);
  return base::Status::Ok();
}

base::Status dropNowExcluded(repository::Registry& registry, const models::Repository& repo,
                             const repository::RepoDatabase& repo_db,
                             std::vector<models::RepoISO>* records) {
  ASSIGN_OR_RETURN(ScanExclusions skip, scanExclusionsOf(registry, repo, repo_db));
  if (skip.empty()) return base::Status::Ok();
  // erase_if keeps the remaining records in their order.
  std::erase_if(*records,
                [&skip](const models::RepoISO& record) { return isExcluded(skip, record.Path); });
  return base::Status::Ok();
}

base::StatusOr<ScannedISOList> collectRepositoryISOList(repository::Registry& registry,
                                                        const models::Repository& repo,
                                                        const repository::RepoDatabase& repo_db) {
  ASSIGN_OR_RETURN(ScanExclusions skip, scanExclusionsOf(registry, repo, repo_db));
  // The exclusions go into the walk itself, so excluded folders are never entered.
  return collectRepoISOList(repo_db.root, skip);
}

base::StatusOr<std::vector<models::RepoISO>> collectRepositoryISORecords(
    repository::Registry& registry, const models::Repository& repo,
    const repository::RepoDatabase& repo_db) {
  ASSIGN_OR_RETURN(ScanExclusions skip, scanExclusionsOf(registry, repo, repo_db));
  return collectRepoISORecords(repo_db.root, skip);
}

}  // namespace normalization
