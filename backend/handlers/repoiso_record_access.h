// What the single-record endpoints (manual edit, refresh, move) read of a
// catalogue record and its file: the record by the ":isoId" text, the name
// the record goes by, and what lies at the record's path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "models/repoiso.h"
#include "orm/conn.h"

namespace handlers {

// The record whose id is `id_text`; a text that is not an unsigned decimal
// key finds nothing (kNotFound "record not found"), as does an absent row.
base::StatusOr<models::RepoISO> loadRepoISOByIDText(orm::Conn& repo_db, std::string_view id_text);

// The record's current name: "file_name" trimmed, or, when that is empty,
// the last element of "path" trimmed ("." for an empty path).
std::string currentRepoISOName(const models::RepoISO& record);

// What lies at a record's absolute path.
struct RepoISOFileState {
  enum Kind {
    kAbsent,   // nothing there, or a link leading out of the storage root
    kNotFile,  // a directory, FIFO, device or socket
    kFile,     // a regular file inside the storage root
  };
  Kind kind = kAbsent;
  int64_t size = 0;      // bytes, for kFile
  std::string resolved;  // the path with links resolved, for kFile
};

// Examines `abs_path` (links followed) against the repository's storage
// root (repository::storageRootOf). Only a regular file that, links
// resolved, stays inside `storage_root` is kFile. A path through a file
// ("a.iso/b.iso") is kAbsent. Other failures of the status query are
// returned as "stat <path>: <reason>".
base::StatusOr<RepoISOFileState> examineRepoISOFile(const std::string& storage_root,
                                                    const std::string& abs_path);

}  // namespace handlers
