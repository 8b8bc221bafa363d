// Which records of a repository name a file: the rule "one file, one record"
// as the operations that place, rename and remove files ask it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "fs/repoiso_file_ops.h"
#include "orm/conn.h"

namespace records {

// A stored path and its other spelling: a record's path relative to the root
// is stored with or without a leading "/", and both name one file. For a
// query "path = ? OR path = ?".
std::array<std::string, 2> storedPathSpellings(const std::string& stored);

// The id of a record of `repo_db` other than `except_id` whose stored path
// names `abs_path` inside `root` (its path relative to the root, stored with
// or without a leading "/"); 0 when none does or the path lies outside the
// root. Missing records count: their path is theirs while they exist.
base::StatusOr<uint64_t> recordNamingPath(orm::Conn& repo_db, const std::string& root,
                                          const std::string& abs_path, uint64_t except_id);

// The names the free-name search of a relocation or a placement in `root`
// passes over: the paths that records of `repo_db` other than `except_id`
// name. A failed query reserves the name: another free name costs nothing,
// a shared one loses a file. The returned function keeps references to
// `repo_db`, which must outlive it.
fs::NameReserved namesHeldByRecords(orm::Conn& repo_db, std::string root, uint64_t except_id);

}  // namespace records
