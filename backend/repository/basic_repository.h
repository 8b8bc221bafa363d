// The basic repository: the registry row over the whole home root, made at
// start-up and found by every operation that acts on "the" basic repository
// (the legacy migration and its notice, the basic-repository add endpoint).
#pragma once

#include <string_view>

#include "base/status.h"
#include "models/repository.h"
#include "orm/conn.h"
#include "repository/registry.h"

namespace repository {

// The display name the basic repository is created with, and the name by
// which a registry without any basic-flagged row still finds it.
inline constexpr char kBasicRepoName[] = "基础仓库";

// The basic repository's registry row: the row with the lowest id among those
// flagged basic; only when there is none, the row with the lowest id among
// those named exactly kBasicRepoName. kNotFound "record not found" when
// neither exists. A failure of the first query other than finding nothing is
// returned at once, unchanged.
base::StatusOr<models::Repository> findBasicRepository(orm::Conn& main_db);

// Start-up: makes sure the registry holds the basic repository in its
// required shape.
//
// Errors, returned unchanged and with nothing written after them:
// deriveBasicRepoDBDir's errors for `main_db_path` (main then builds the
// registry with the default folder, see BasicDBDirFor); the lookup's,
// insert's or save's database error.
//
// No basic row: inserts {name kBasicRepoName, basic, root the home root,
// "repo.db", internal, no device, no UUID, not active} and logs
// "EnsureBasicRepository: created ...". A row found is repaired where needed
// (basic flag, root path byte for byte, database file name when its trimmed
// text is not "repo.db", internal flag, empty device name; its name and UUID
// are never touched) with one save of the whole row, logging "...: updated
// ..." or, when nothing differed, "...: already synced ...".
//
// The caller logs a failure as "初始化基础仓库失败: %v" and goes on.
base::Status EnsureBasicRepository(Registry& registry, std::string_view main_db_path);

// The folder of the basic repository's database for the main database at
// `main_db_path`: its directory (deriveBasicRepoDBDir), or settings VarDir()
// ("/kvbapp/var") when that cannot be worked out.
std::string BasicDBDirFor(std::string_view main_db_path);

}  // namespace repository
