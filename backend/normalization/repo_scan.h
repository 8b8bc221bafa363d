// The scan of a repository's directory tree: the walk that finds the ISO
// files below a root. What it finds is stored by the rebuild
// (catalogue_rebuild.h), included here for the scan's callers.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "models/repoiso.h"
#include "normalization/catalogue_rebuild.h"
#include "normalization/scanned_iso_list.h"

namespace normalization {

// Whether a directory entry's name makes it an ISO file: the part from the
// last "." on equals ".iso" in any letter case (so ".iso" itself counts, and
// "x.iso.part" does not).
bool isISOFileName(std::string_view name);

// What a walk leaves out, by path relative to the root ("/"-separated,
// clean): folders not entered (the trees of other repositories) and files
// not taken (the repository's own database).
struct ScanExclusions {
  std::unordered_set<std::string> folders;
  std::unordered_set<std::string> files;

  bool empty() const { return folders.empty() && files.empty(); }
};

// Walks the tree below `root` depth first, the entries of each directory in
// ascending byte order, and returns one new, unsaved record per ISO file
// (every entry that is not a directory and whose name passes isISOFileName):
// file name as on disk, path relative to the root ("/"-separated, clean),
// tags from the name, size -1, everything else empty or false. The list is
// sorted by path in ascending byte order.
//
// Symbolic links below the root are never followed: a link is an entry that
// is not a directory, whatever it points to. The root itself is followed when
// it is a link (a repository root may well be one). Hidden entries are walked
// like any other.
//
// A folder or file named in `skip` is left out as if it were not there.
//
// The root that cannot be opened as a directory, or any directory that cannot
// be read, stops the walk: the error is returned and no records. Logs
// "collectRepoISORecords: start/progress/failed/done ..." (a progress line
// every 100 ISO files found). Touches no database.
base::StatusOr<std::vector<models::RepoISO>> collectRepoISORecords(const std::string& root,
                                                                   const ScanExclusions& skip = {});

// The same scan, the same log lines, giving the compact list instead.
base::StatusOr<ScannedISOList> collectRepoISOList(const std::string& root,
                                                  const ScanExclusions& skip = {});

}  // namespace normalization
