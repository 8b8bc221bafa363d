/*
 * Moves catalogue records of the basic repository to a repository registered below its root, and
 * lets the basic repository's re-index keep rows lying in other repositories' trees.
 * basicCatalogueAround decides whether a basic catalogue concerns the indexed repository and opens
 * it, and lockWithBasic takes the matching locks. handOverBasicRecords copies then deletes rows,
 * and its path set can be removed from scan or record lists with dropRecorded. forRowsBelow is the
 * shared walk: it resolves each row's path and passes those below a given root, relative to it, to
 * a callback.
 */
#include "normalization/basic_recorded.h"

#include <array>
#include <memory>
#include <utility>

#include "base/path.h"
#include "normalization/repository_scan.h"
#include "normalization/scan_reconcile.h"
#include "records/owned_record_path.h"
#include "records/record_names.h"
#include "repository/basic_repository.h"
#include "repository/repo_overlap.h"

namespace normalization {
namespace {

// Whether `path` is `root` itself or lies below it, by text.
bool withinRoot(const std::string& root, const std::string& path) {
  const repository::RootRelation relation = repository::relateRoots(path, root);
  return relation == repository::RootRelation::kSame ||
         relation == repository::RootRelation::kInside;
}

// The file each row of `db` (the catalogue of the repository at `db_root`)
// names, relative to `root`, for the rows whose file lies below `root`;
// calls `take` with the row and that path. Rows whose path does not resolve
// name no file and are passed over.
template <typename Take>
base::Status forRowsBelow(repository::Registry& registry, orm::DB& db, const std::string& db_root,
                          const std::string& root, Take take) {
  ASSIGN_OR_RETURN(std::vector<models::RepoISO> rows, db.Find<models::RepoISO>());
  for (const models::RepoISO& row : rows) {
    base::StatusOr<std::string> abs = records::resolveRepoISOAbsPath(registry, db_root, row.Path);
    // Rows whose path does not resolve, lies outside root, or is root itself are skipped.
    if (!abs.ok() || !withinRoot(root, *abs) || *abs == root) continue;
    base::StatusOr<std::string> rel = base::Rel(root, *abs);
    if (rel.ok()) take(row, *rel);
  }
  return base::Status::Ok();
}

}  // namespace

base::StatusOr<std::optional<repository::RepoDatabase>> basicCatalogueAround(
    repository::Registry& registry, const models::Repository& repo, const std::string& root) {
  // The basic repository has no basic catalogue around it, so this is answered without reading the
  // registry.
  if (repo.Basic) return std::optional<repository::RepoDatabase>();
  return basicCatalogueAround(registry, repo.ID, root);
}

base::StatusOr<std::optional<repository::RepoDatabase>> basicCatalogueAround(
    repository::Registry& registry, uint64_t repo_id, const std::string& root) {
  base::StatusOr<models::Repository> basic = repository::findBasicRepository(registry.Main());
  // No registered basic repository is not an error: there is simply nothing to hand over.
  if (!basic.ok() && basic.status().IsNotFound()) return std::optional<repository::RepoDatabase>();
  if (!basic.ok()) return basic.status();
  if (basic->ID == repo_id) return std::optional<repository::RepoDatabase>();
  base::StatusOr<repository::RepoDBPath> place = repository::resolveRepoDBPath(registry, *basic);
  // A basic row that gives no place records nothing anywhere.
  if (!place.ok() || !withinRoot(place->root, root)) {
    return std::optional<repository::RepoDatabase>();
  }
  // The database is opened only once every check has passed, so callers get one only when a
  // hand-over can apply.
  ASSIGN_OR_RETURN(repository::RepoDatabase opened, repository::openRepoScopedDB(registry, *basic));
  return std::optional<repository::RepoDatabase>(std::move(opened));
}

records::CatalogueLock lockWithBasic(repository::Registry& registry, const std::string& db_path,
                                     const std::optional<repository::RepoDatabase>& basic) {
  return basic ? records::CatalogueLock::OfBoth(registry, db_path, basic->db_path)
               : records::CatalogueLock::Of(registry, db_path);
}

base::StatusOr<std::unordered_set<std::string>> handOverBasicRecords(
    repository::Registry& registry, const repository::RepoDatabase& basic,
    const repository::RepoDatabase& repo_db, std::vector<uint64_t>* kept,
    const std::optional<std::string>& only) {
  // All matching rows are gathered before any write, so a failed read of the basic catalogue
  // returns before either catalogue changes.
  std::vector<std::pair<models::RepoISO, std::string>> below;
  RETURN_IF_ERROR(forRowsBelow(registry, *basic.db, basic.root, repo_db.root,
                               [&](const models::RepoISO& row, const std::string& rel) {
                                 if (!only || *only == rel) below.emplace_back(row, rel);
                               }));
  std::unordered_set<std::string> recorded;
  for (auto& [row, rel] : below) {
    // A path may be stored in either of two spellings, so both are looked up; if both exist, the
    // lower id is taken.
    const std::array<std::string, 2> spellings = records::storedPathSpellings(rel);
    base::StatusOr<models::RepoISO> held = repo_db.db->First<models::RepoISO>(
        "path = ? OR path = ?", {spellings[0], spellings[1]}, "id ASC");
    if (!held.ok() && !held.status().IsNotFound()) return held.status();
    // If the new catalogue already holds the path, as after a hand-over cut short following its
    // insert, the row is not copied again and the existing id is kept.
    uint64_t id = held.ok() ? held->ID : 0;
    if (id == 0) {
      // Committed before the basic row goes: the file is named by a record
      // at every moment, by two only until the next step (or the next run).
      models::RepoISO copy = row;
      // ID 0 lets Insert number the copy. Every other field, IntentToken included, is carried
      // over, and the path becomes relative to the new root.
      copy.ID = 0;
      copy.Path = rel;
      RETURN_IF_ERROR(repo_db.db->Insert(copy));
      id = copy.ID;
    }
    RETURN_IF_ERROR(basic.db->DeleteByKey<models::RepoISO>(row.ID).status());
    if (kept != nullptr) kept->push_back(id);
    // The set holds rel as computed, not the spelling the found row is stored under.
    recorded.insert(rel);
  }
  return recorded;
}

void dropRecorded(const std::unordered_set<std::string>& recorded, ScannedISOList* list) {
  if (recorded.empty()) return;
  bool any = false;
  // A first pass finds whether anything is dropped at all, so the list is rebuilt only when
  // needed; the rebuilt list is sorted by path.
  for (size_t i = 0; i < list->Size() && !any; ++i) any = recorded.count(list->Path(i)) > 0;
  if (!any) return;
  ScannedISOList kept;
  for (size_t i = 0; i < list->Size(); ++i) {
    if (std::string path = list->Path(i); recorded.count(path) == 0) kept.Append(path);
  }
  kept.SortByPath();
  *list = std::move(kept);
}

void dropRecorded(const std::unordered_set<std::string>& recorded,
                  std::vector<models::RepoISO>* records) {
  // Matches record paths exactly against the set, with no second spelling.
  std::erase_if(*records, [&recorded](const models::RepoISO& record) {
    return recorded.count(record.Path) > 0;
  });
}

base::StatusOr<std::vector<uint64_t>> basicRowsInOtherTrees(
    repository::Registry& registry, const models::Repository& repo,
    const repository::RepoDatabase& repo_db) {
  std::vector<uint64_t> ids;
  if (!repo.Basic) return ids;
  ASSIGN_OR_RETURN(ScanExclusions skip, scanExclusionsOf(registry, repo, repo_db));
  // Without excluded folders no other repository lies in the basic tree, and the catalogue is not
  // read.
  if (skip.folders.empty()) return ids;
  // The basic catalogue is walked against its own root, so every row below that root is
  // considered.
  RETURN_IF_ERROR(forRowsBelow(registry, *repo_db.db, repo_db.root, repo_db.root,
                               [&](const models::RepoISO& row, const std::string& rel) {
                                 // A row is listed only if its path lies in an excluded folder and
                                 // a scannable image is there now; rows whose file is gone are not
                                 // listed.
                                 if (isExcluded(skip, rel) && scannableISOAt(repo_db.root, rel)) {
                                   ids.push_back(row.ID);
                                 }
                               }));
  return ids;
}

}  // namespace normalization
