// The metadata row of a repository database: the one RepoInfo row (id 1)
// that holds the repository's identity (UUID, name, basic flag), its
// switches and its "flags_json" keys. This file owns the row's life cycle:
// reading it under the one-row rule, creating it from the registry row,
// bringing an existing row up to the current schema version, and the
// switches and rule book binding preset by repository type.
//
// Every operation taking an orm::Conn& works on the handle (or transaction)
// its caller opened on that repository's database; nothing here closes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "models/repo_info.h"
#include "models/repository.h"
#include "orm/conn.h"
#include "repository/registry.h"

namespace repository {

// The schema version that an ensured metadata row carries.
inline constexpr int64_t kRepoInfoSchemaVersion = 3;
// The only id the metadata row may have.
inline constexpr uint64_t kRepoInfoSingletonID = 1;

// Reads the metadata row. nullopt (no error) when "repo_info" is empty;
// "repo_info singleton violated: found %d rows" when it holds several rows;
// "repo_info singleton id mismatch: got %d want 1" when its one row has
// another id. Query failures are returned unchanged.
base::StatusOr<std::optional<models::RepoInfo>> loadRepoInfoSingleton(orm::Conn& repo_db);

// Loads the metadata row, creating it from the registry row when absent
// (buildRepoInfoFromRepository). An existing row gets, in this order: a
// blank UUID filled (registry UUID trimmed, else a new one), a blank name
// filled (fallbackRepoDisplayName), its schema version brought to 3 (from 1
// a basic repository turns on show_md5 and show_size, from 2 single_move;
// "basic" being the row's or the registry row's flag; 0 and below go to 3
// without touching a switch; 3 and above stay), a blank "flags_json" set to
// "{}", and add_button / delete_button set to the registry row's basic flag.
// The row is saved (whole) only when something changed. Returns the row as
// it now stands. Database and UUID errors are returned unchanged.
//
// Ensures of one repository may run at once (a creation and a listing, say):
// an absent row is read again and inserted in one write transaction (on a
// database handle; a transaction given is used as it is), and a row that
// another ensure inserted meanwhile is taken as found, so every ensure
// succeeds with the same row. `wrote`, when given, tells whether this call
// inserted or saved the row.
base::StatusOr<models::RepoInfo> EnsureRepoInfoFromRepository(orm::Conn& repo_db,
                                                              const models::Repository& repo,
                                                              bool* wrote = nullptr);

// The metadata row for a registry row, not stored: id 1, the registry's UUID
// (or a new one), the fallback name, the registry's basic flag copied into
// basic and the five switches add_button, delete_button, show_md5, show_size
// and single_move; auto_normalize off; schema version 3; flags_json "{}".
base::StatusOr<models::RepoInfo> buildRepoInfoFromRepository(const models::Repository& repo);

// The registry row's name trimmed when not blank; else "基础仓库" for the
// basic repository; else "repo-<id>".
std::string fallbackRepoDisplayName(const models::Repository& repo);

// `current` trimmed when not blank, else newRepoUUID().
base::StatusOr<std::string> repositoryOrNewUUID(std::string_view current);

// A random version 4 UUID (RFC 4122 variant) in lower-case 8-4-4-4-12 form,
// from the operating system's secure random source. Failure: "generate repo
// uuid failed: " and the cause.
base::StatusOr<std::string> newRepoUUID();

// The repository type of a create request, trimmed and lower-cased: "os"
// (also for a blank type) or "none"; any other word is kInvalid "must be one
// of: none, os".
base::StatusOr<std::string> normalizeCreateRepoType(std::string_view repo_type);

// For a repository just created where no repository database existed: opens
// its database (as its first one, RepoDBOpening::kFirst), ensures the metadata row, and applies the
// switches and the rule book binding of the type ("os": auto_normalize only, bound to
// "default-os-relocation" "v1"; "none": every switch but auto_normalize,
// bound to "noop" "v1"). Writes only when a value changed. Errors: "open repo
// db failed: ...", "ensure repo_info failed for db=<path>: ...", the type
// error unchanged, "save repo_info preset failed for db=<path>: ...". Nothing
// is rolled back. The handle is closed before returning.
base::Status applyRepoInfoPresetByType(Registry& registry, const models::Repository& repo,
                                       std::string_view repo_type);

// Sets the rule book binding keys "rulebook_name" / "rulebook_version" of
// `info`'s flags_json in memory (the caller saves). False, and nothing
// touched, when `info` is null or the stored values (strings, trimmed) equal
// `name` and `version`. Otherwise every other key keeps its value and the
// text is rewritten as compact JSON with sorted keys; a text that is blank,
// broken or not an object starts from an empty object.
bool setRepoRulebookBindingOnInfo(models::RepoInfo* info, std::string_view name,
                                  std::string_view version);

}  // namespace repository
