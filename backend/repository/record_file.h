// What lies at a catalogue record's path, as the single-record endpoints
// (refresh, move) and the merge flow examine it.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace repository {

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

}  // namespace repository
