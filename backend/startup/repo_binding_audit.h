// The start-up audit of repository bindings: every registry row is compared
// with the repository database it points at, and the findings are logged
// (lines beginning "RepositoryBindingAudit: "): one line per row, one per
// group of rows sharing a registry UUID, one per group of rows sharing a
// stored location. The repository databases are only read: nothing is
// created, migrated or changed in them.
//
// Optionally (DISCSHELF_AUTO_DELETE_DUPLICATE_REPOS) the registry rows that
// duplicate a location are removed, keeping in each group the one row that
// is unambiguously bound to the database found there. Only registry rows go;
// repository databases, catalogues and files stay.
//
// Runs once, on the main thread, after the legacy migration and before
// BootstrapRepositories; takes no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "models/repo_info.h"
#include "models/repository.h"
#include "repository/registry.h"

namespace startup {

// The variable that switches the removal of duplicate registry rows on.
inline constexpr char kAutoDeleteDuplicateReposEnv[] = "DISCSHELF_AUTO_DELETE_DUPLICATE_REPOS";

// Start-up step: reads the switch once with parseBoolEnv and runs
// AuditRepositoryBindings. The caller logs an error as
// "启动仓库绑定审计失败: %v" and goes on.
base::Status AuditRepositoryBindingsFromEnv(repository::Registry& registry);

// Audits every registry row in id order, logging
//   "RepositoryBindingAudit: start total=%d auto_delete_duplicate_repos=%t",
//   one line per row, the duplicate-UUID and duplicate-location lines,
//   "overlapping roots repo id=%d root=%q <same as|inside|around> repo
//   id=%d root=%q" for each pair of roots that overlap (the basic
//   repository excepted),
//   with `auto_delete` the removal's lines ("auto-deleted duplicate repo",
//   "... no unambiguous keeper found, skip auto-delete", "auto-delete
//   warning: %v", "auto-delete removed repository ids=[3 7]"),
//   "RepositoryBindingAudit: completed total=%d".
// Errors: "query repositories failed: <cause>". Problems of single repositories and failed removals
// are only logged.
base::Status AuditRepositoryBindings(repository::Registry& registry, bool auto_delete);

// Whether the environment variable is on: its value trimmed and lower-cased
// is "1", "true", "yes" or "on". Unset or any other value: off.
bool parseBoolEnv(const char* name);

// What the audit found for one registry row.
struct RepoBindingAudit {
  models::Repository repo;
  std::string location_key;  // repositoryLocationKey(repo)
  std::string root_abs;      // empty when the paths could not be resolved
  std::string db_path;       // likewise
  bool db_exists = false;
  bool repo_info_found = false;
  models::RepoInfo repo_info;                // as stored, when found
  std::optional<base::Status> inspect_err;   // what ended the inspection
  std::optional<base::Status> conflict_err;  // binding test, when the row was found
};

// "basic=%t|internal=%t|device=%s|root=%s|dbfile=%s" from the stored texts,
// each trimmed ("repo.db" for a blank database file name). Stored texts are
// compared, not resolved paths.
std::string repositoryLocationKey(const models::Repository& repo);

// Resolves the row's root and database path and reads its metadata row
// without creating or migrating anything, then tests the binding against
// the registry.
RepoBindingAudit inspectRepositoryBinding(repository::Registry& registry,
                                          const models::Repository& repo);

// The keeper of a group of rows sharing a location: the one record whose
// metadata row was read without error and whose registry UUID equals the
// metadata UUID (both trimmed; two blanks are equal). nullopt when no record
// or several records qualify.
std::optional<size_t> selectDuplicateLocationKeeper(
    const std::vector<const RepoBindingAudit*>& group);

}  // namespace startup
