// What lies at a catalogue record's path: the one examination that the
// catalogue's download and delete gate, the single-record refresh and move,
// the forced re-index and the merge flow share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "fs/beneath_root.h"
#include "repository/registry.h"

namespace records {

// What lies at a record's absolute path.
struct RecordFileState {
  enum Kind {
    kAbsent,   // nothing there (see examineRecordFile), a file outside the storage root,
               // or one that another repository owns
    kNotFile,  // a directory, FIFO, device or socket
    kFile,     // a regular file inside the storage root
  };
  Kind kind = kAbsent;
  bool directory = false;  // for kNotFile: a directory, not a FIFO, device or socket
  // For kAbsent, not ok when a regular file is there that, with its links
  // resolved, lies outside the storage root: the containment check's error.
  base::Status out_of_root;
  // For kAbsent, true when a regular file is there that another registered
  // repository owns, or none does (repository/file_owner.h).
  bool foreign = false;
  int64_t size = 0;      // bytes, for kFile
  std::string resolved;  // the path with links resolved, for kFile
};

// Examines `abs_path` (links followed) against the repository's storage root
// (storageRootOf), resolved, for the repository whose root is `root`.
// Nothing at the path, a path through a file ("a.iso/b.iso"), a loop of
// links and a file gone since the status query are all kAbsent. What is not
// a regular file is kNotFile, wherever it lies. Only a regular file that,
// links resolved, stays inside `storage_root` and that the repository owns
// (repository::rootOwnsResolved, asked of the opened file's own path) is
// kFile; an empty `root` asks no owner (an examination of a path alone).
// The owner is asked of `registry`.
// Other failures of the status query are returned as "stat <path>:
// <reason>", other failures of the containment check as they are.
base::StatusOr<RecordFileState> examineRecordFile(repository::Registry& registry,
                                                  std::string_view storage_root,
                                                  std::string_view root,
                                                  const std::string& abs_path);

// As examineRecordFile, keeping for kFile the file opened for reading beneath
// the storage root in *opened: what was examined is what is served, from
// one open and one resolution of the path. A regular file that cannot be
// opened for reading (no permission) is examined without reading and left
// unopened (opened->fd not valid).
base::StatusOr<RecordFileState> openRecordFile(repository::Registry& registry,
                                               std::string_view storage_root, std::string_view root,
                                               const std::string& abs_path, fs::OpenedFile* opened);

}  // namespace records
