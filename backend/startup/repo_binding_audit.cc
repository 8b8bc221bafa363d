/*
 * Audits the registry at start-up without changing any repository database.
 * AuditRepositoryBindings reads every registry row in id order. inspectRepositoryBinding resolves
 * each row's root and database path and reads the stored metadata row, and each result is logged
 * as one line. The collected audits then feed three passes that only log: groups sharing a trimmed
 * UUID, groups sharing a location key, and pairs of overlapping roots. With the switch on,
 * deleteDuplicateRepositoryLocationRows removes from the main database each row of a location
 * group except the keeper, and it records failures instead of stopping.
 */
#include "startup/repo_binding_audit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "fs/file_errors.h"
#include "fs/safe_file.h"
#include "orm/conn.h"
#include "orm/db.h"
#include "repository/existing_repo_db.h"
#include "repository/repo_bootstrap.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_overlap.h"
#include "repository/repo_runtime_db.h"

namespace startup {
namespace {

// Every audit line starts with this prefix, and the tests find audit lines by it.
constexpr char kLogPrefix[] = "RepositoryBindingAudit: ";

void AuditLog(const std::string& rest) { base::Log(kLogPrefix + rest); }

using Group = std::vector<const RepoBindingAudit*>;

// Orders a group by registry id, so the logged members and the keeper index follow id order even
// if the audits arrive in another order.
void SortByID(Group* group) {
  std::sort(group->begin(), group->end(), [](const RepoBindingAudit* a, const RepoBindingAudit* b) {
    return a->repo.ID < b->repo.ID;
  });
}

// Groups of more than one record, each in registry id order, by key.
template <typename KeyFn>
std::map<std::string, Group> DuplicateGroups(const std::vector<RepoBindingAudit>& audits,
                                             KeyFn key_of) {
  // std::map keeps its keys sorted, so groups are logged and processed in ascending key order
  // rather than in row order.
  std::map<std::string, Group> groups;
  for (const RepoBindingAudit& audit : audits) {
    std::optional<std::string> key = key_of(audit);
    // A key function that returns nullopt leaves that row out of every group.
    if (key) groups[*key].push_back(&audit);
  }
  // Groups with a single row are not duplicates, so they are dropped; erase returns the next
  // iterator, and that keeps the loop valid.
  for (auto it = groups.begin(); it != groups.end();) {
    if (it->second.size() < 2) {
      it = groups.erase(it);
    } else {
      SortByID(&it->second);
      ++it;
    }
  }
  return groups;
}

// Parts are separated by "; " with no leading separator; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

void logRepositoryBindingAudit(const RepoBindingAudit& audit) {
  const models::Repository& r = audit.repo;
  std::string line = "repo id=" + std::to_string(r.ID) + " name=" + base::Quote(r.Name) +
                     " global_uuid=" + base::Quote(r.RepoUUID) +
                     " basic=" + base::FormatBool(r.Basic) +
                     " internal=" + base::FormatBool(r.IsInternal) +
                     " external_device=" + base::Quote(r.ExternalDeviceName) +
                     " root_path=" + base::Quote(r.RootPath) + " dbfile=" + base::Quote(r.DBFile) +
                     " location=" + base::Quote(audit.location_key);
  // The paths are appended only when they were resolved; if resolution failed, both are empty and
  // the inspect_error follows the location directly.
  if (!audit.root_abs.empty() || !audit.db_path.empty()) {
    line += " root_abs=" + base::Quote(audit.root_abs) + " db_path=" + base::Quote(audit.db_path) +
            " db_exists=" + base::FormatBool(audit.db_exists);
  }
  // An inspection error takes precedence over the metadata. "repo_info=missing" covers both a
  // database file that does not exist and a database with no metadata row.
  if (audit.inspect_err) {
    line += " inspect_error=" + audit.inspect_err->message();
  } else if (audit.repo_info_found) {
    const models::RepoInfo& info = audit.repo_info;
    line += " repo_info_uuid=" + base::Quote(info.RepoUUID) +
            " repo_info_name=" + base::Quote(info.Name) +
            " repo_info_basic=" + base::FormatBool(info.Basic);
    // conflict_err is set only when a metadata row was found; an ok status there counts as bound.
    if (audit.conflict_err && !audit.conflict_err->ok()) {
      line += " binding_conflict=" + audit.conflict_err->message();
    } else {
      line += " binding_status=ok";
    }
  } else {
    line += " repo_info=missing";
  }
  AuditLog(line);
}

void logDuplicateRepositoryUUIDs(const std::vector<RepoBindingAudit>& audits) {
  auto groups =
      DuplicateGroups(audits, [](const RepoBindingAudit& a) -> std::optional<std::string> {
        // UUIDs are trimmed before grouping, so " X" and "X" fall into one group, and blank UUIDs
        // are never reported as duplicates.
        std::string uuid = base::TrimUnicodeSpace(a.repo.RepoUUID);
        if (uuid.empty()) return std::nullopt;
        return uuid;
      });
  for (const auto& [uuid, group] : groups) {
    std::vector<std::string> parts;
    for (const RepoBindingAudit* a : group) {
      parts.push_back("id=" + std::to_string(a->repo.ID) + " name=" + base::Quote(a->repo.Name) +
                      " root=" + base::Quote(a->repo.RootPath) +
                      " dbfile=" + base::Quote(a->repo.DBFile));
    }
    AuditLog("duplicate global repo_uuid=" + base::Quote(uuid) + " repos=[" + Joined(parts) + "]");
  }
}

// The location key is never nullopt, so every row takes part. The log and the deletion share this
// grouping, so they see the same groups.
std::map<std::string, Group> LocationGroups(const std::vector<RepoBindingAudit>& audits) {
  return DuplicateGroups(audits, [](const RepoBindingAudit& a) -> std::optional<std::string> {
    return a.location_key;
  });
}

void logDuplicateRepositoryLocations(const std::vector<RepoBindingAudit>& audits) {
  for (const auto& [key, group] : LocationGroups(audits)) {
    std::vector<std::string> parts;
    for (const RepoBindingAudit* a : group) {
      // Absent values are logged as empty quoted strings, so every part has the same fields.
      const std::string info_uuid = a->repo_info_found ? a->repo_info.RepoUUID : "";
      const std::string inspect = a->inspect_err ? a->inspect_err->message() : "";
      parts.push_back(
          "id=" + std::to_string(a->repo.ID) + " global_uuid=" + base::Quote(a->repo.RepoUUID) +
          " repo_info_uuid=" + base::Quote(info_uuid) + " inspect_err=" + base::Quote(inspect));
    }
    AuditLog("duplicate location=" + base::Quote(key) + " repos=[" + Joined(parts) + "]");
  }
}

// One line per pair of repositories whose roots overlap (one the same as,
// inside or around the other; the basic repository excepted): they keep
// working, but their scans leave each other's trees out.
void logOverlappingRepositoryRoots(const std::vector<RepoBindingAudit>& audits) {
  // Only pairs with i < j are compared, so each pair is logged once, in audit order. Basic rows
  // and rows whose root did not resolve are skipped on both sides.
  for (size_t i = 0; i < audits.size(); ++i) {
    const RepoBindingAudit& a = audits[i];
    if (a.repo.Basic || a.root_abs.empty()) continue;
    for (size_t j = i + 1; j < audits.size(); ++j) {
      const RepoBindingAudit& b = audits[j];
      if (b.repo.Basic || b.root_abs.empty()) continue;
      const repository::RootRelation relation = repository::relateRoots(a.root_abs, b.root_abs);
      if (relation == repository::RootRelation::kApart) continue;
      AuditLog("overlapping roots repo id=" + std::to_string(a.repo.ID) +
               " root=" + base::Quote(a.root_abs) + " " + repository::rootRelationText(relation) +
               " repo id=" + std::to_string(b.repo.ID) + " root=" + base::Quote(b.root_abs));
    }
  }
}

struct Deletions {
  std::vector<uint64_t> deleted;  // ascending
  std::vector<base::Status> errors;
};

// Works on the audits taken before any deletion; the audits are not updated as rows are removed.
Deletions deleteDuplicateRepositoryLocationRows(orm::Conn& main_db,
                                                const std::vector<RepoBindingAudit>& audits) {
  Deletions out;
  for (const auto& [key, group] : LocationGroups(audits)) {
    // If no record qualifies, or more than one does, the whole group is kept untouched.
    std::optional<size_t> keeper_index = selectDuplicateLocationKeeper(group);
    if (!keeper_index) {
      AuditLog("duplicate location=" + base::Quote(key) +
               " detected but no unambiguous keeper found, skip auto-delete");
      continue;
    }
    const models::Repository& keeper = group[*keeper_index]->repo;
    for (size_t i = 0; i < group.size(); ++i) {
      if (i == *keeper_index) continue;
      const uint64_t id = group[i]->repo.ID;
      // A failed delete is recorded and the loop goes on with the next id, so one bad row does not
      // block the others.
      base::StatusOr<int64_t> removed = main_db.DeleteByKey<models::Repository>(id);
      if (!removed.ok()) {
        out.errors.push_back(removed.status().Wrap(
            "delete duplicate repo id=" + std::to_string(id) + " location=" + base::Quote(key) +
            " keep=" + std::to_string(keeper.ID) + " failed"));
        continue;
      }
      AuditLog("auto-deleted duplicate repo id=" + std::to_string(id) +
               " location=" + base::Quote(key) + " keep_id=" + std::to_string(keeper.ID) +
               " keep_uuid=" + base::Quote(keeper.RepoUUID));
      out.deleted.push_back(id);
    }
  }
  // Groups are visited in key order, not id order. For example, group root=a drops 7 and then
  // group root=b drops 3; the sort turns 7,3 into 3,7.
  std::sort(out.deleted.begin(), out.deleted.end());
  return out;
}

}  // namespace

// For example, "\tOn\n" trims and lower-cases to "on", which is true, while "", "0" and "enable"
// are false.
bool parseBoolEnv(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  const std::string v = base::ToLowerASCII(base::TrimUnicodeSpace(raw));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// A blank database file name counts as the default name, so "" and "repo.db" give the same key.
// Stored texts are only trimmed, so " lib " matches "lib" but "/isos" differs from "isos".
std::string repositoryLocationKey(const models::Repository& repo) {
  std::string dbfile = base::TrimUnicodeSpace(repo.DBFile);
  if (dbfile.empty()) dbfile = repository::kDefaultRepoDBFileName;
  return std::string("basic=") + base::FormatBool(repo.Basic) +
         "|internal=" + base::FormatBool(repo.IsInternal) +
         "|device=" + base::TrimUnicodeSpace(repo.ExternalDeviceName) +
         "|root=" + base::TrimUnicodeSpace(repo.RootPath) + "|dbfile=" + dbfile;
}

// The location key is set before anything can fail, so every row is grouped by location. Each
// early return leaves the later fields at their defaults.
RepoBindingAudit inspectRepositoryBinding(repository::Registry& registry,
                                          const models::Repository& repo) {
  RepoBindingAudit audit;
  audit.repo = repo;
  audit.location_key = repositoryLocationKey(repo);

  base::StatusOr<repository::RepoDBPath> paths = repository::resolveRepoDBPath(registry, repo);
  if (!paths.ok()) {
    audit.inspect_err = paths.status();
    return audit;
  }
  audit.root_abs = paths->root;
  audit.db_path = paths->db_path;
  struct stat st;
  // stat is used first, so a missing database is detected without opening it. ENOENT is not an
  // error: db_exists stays false and the row logs repo_info=missing. Any other errno becomes
  // inspect_err.
  if (stat(audit.db_path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      audit.inspect_err = fs::pathError("stat", audit.db_path, err).Wrap("stat repo db failed");
    }
    return audit;
  }
  audit.db_exists = true;

  // Existing files that cannot be opened as a database, such as a FIFO, leave db_exists true and
  // keep the open failure as inspect_err.
  base::StatusOr<repository::ExistingRepoDB> db = repository::ExistingRepoDB::Open(audit.db_path);
  if (!db.ok()) {
    audit.inspect_err = db.status();
    return audit;
  }
  base::StatusOr<std::optional<models::RepoInfo>> info =
      repository::loadRepoInfoSingleton(db->db());
  if (!info.ok()) {
    audit.inspect_err = info.status().Wrap("load repo_info failed");
    return audit;
  }
  // A readable database with no metadata row is neither found nor an error.
  if (!info->has_value()) return audit;
  audit.repo_info_found = true;
  audit.repo_info = **info;
  audit.conflict_err =
      repository::DetectRepositoryBindingConflict(registry.Main(), repo, audit.repo_info);
  return audit;
}

// For example, over a database holding X, rows X and "" give keeper 0 because "" ≠ X. Rows X and X
// are both candidates, so the result is nullopt. Two blank rows over a blank database would also
// be ambiguous.
std::optional<size_t> selectDuplicateLocationKeeper(
    const std::vector<const RepoBindingAudit*>& group) {
  std::optional<size_t> keeper;
  for (size_t i = 0; i < group.size(); ++i) {
    const RepoBindingAudit& a = *group[i];
    if (!a.repo_info_found || a.inspect_err) continue;
    if (base::TrimUnicodeSpace(a.repo.RepoUUID) != base::TrimUnicodeSpace(a.repo_info.RepoUUID))
      continue;
    // Returns at the second candidate; later rows are not examined.
    if (keeper) return std::nullopt;  // two candidates: ambiguous
    keeper = i;
  }
  return keeper;
}

base::Status AuditRepositoryBindings(repository::Registry& registry, bool auto_delete) {
  orm::DB& main_db = registry.Main();
  base::StatusOr<std::vector<models::Repository>> repos =
      main_db.Find<models::Repository>("", {}, "id ASC");
  // This is the only failure that makes the audit return an error.
  if (!repos.ok()) return repos.status().Wrap("query repositories failed");

  AuditLog("start total=" + std::to_string(repos->size()) +
           " auto_delete_duplicate_repos=" + base::FormatBool(auto_delete));
  std::vector<RepoBindingAudit> audits;
  audits.reserve(repos->size());
  for (const models::Repository& repo : *repos) {
    audits.push_back(inspectRepositoryBinding(registry, repo));
    // Each row is logged right after its inspection, so all per-row lines come before the group
    // lines.
    logRepositoryBindingAudit(audits.back());
  }
  logDuplicateRepositoryUUIDs(audits);
  logDuplicateRepositoryLocations(audits);
  logOverlappingRepositoryRoots(audits);

  // Deletion runs after all logging, so the logged groups and the deletions are based on the same
  // audits.
  if (auto_delete) {
    Deletions deletions = deleteDuplicateRepositoryLocationRows(main_db, audits);
    for (const base::Status& err : deletions.errors) {
      AuditLog("auto-delete warning: " + err.message());
    }
    if (!deletions.deleted.empty()) {
      std::vector<std::string> ids;
      for (uint64_t id : deletions.deleted) ids.push_back(std::to_string(id));
      AuditLog("auto-delete removed repository ids=" + base::FormatList(ids));
    }
  }
  // The total counts the rows read, deleted ones included.
  AuditLog("completed total=" + std::to_string(repos->size()));
  // Returns ok even when removals failed; those failures only appear as warnings.
  return base::Status::Ok();
}

// Reads the environment on every call, so a change between calls takes effect.
base::Status AuditRepositoryBindingsFromEnv(repository::Registry& registry) {
  return AuditRepositoryBindings(registry, parseBoolEnv(kAutoDeleteDuplicateReposEnv));
}

}  // namespace startup
