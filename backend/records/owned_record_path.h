// A record's stored path to its file as the operations on records resolve
// it: a backslash reading (records/record_path.h) is taken only where it
// names a file that the record's repository owns (repository/file_owner.h).
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "models/repoiso.h"
#include "orm/conn.h"
#include "repository/registry.h"

namespace records {

// The one resolver from a record's stored path (relative to `root`) to its
// file: resolveRepoISOAbsPathIf, whose backslashes are read as "/" only
// where that reading, its links resolved, lies in a place that the
// repository over `root` owns: a file of another repository is never
// reached that way, and the record's file is then missing. The owner is
// asked of `registry`.
base::StatusOr<std::string> resolveRepoISOAbsPath(repository::Registry& registry,
                                                  std::string_view root,
                                                  std::string_view record_path);

// resolveRepoISOAbsPath for the record `record` of the catalogue `catalogue`
// over `root`, whose backslashes are moreover read as "/" only when no other
// record of that catalogue names the path so read (recordNamingPath, either
// stored spelling): one record never reaches the file another one names. A
// failure to ask the catalogue keeps the literal form.
base::StatusOr<std::string> resolveRepoISOAbsPath(repository::Registry& registry,
                                                  orm::Conn& catalogue, std::string_view root,
                                                  const models::RepoISO& record);

}  // namespace records
