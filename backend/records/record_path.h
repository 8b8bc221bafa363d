// From a catalogue record's stored path to its file, as a reading of the
// text alone (the resolver of the operations, records/owned_record_path.h,
// stands on it), and the record's current name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "models/repoiso.h"

namespace records {

// The resolution of a record's stored path (relative to `root`) to its
// file: every "/" at both ends goes (blanks stay) and the rest is joined to
// the root. A backslash is a byte of a name, as the file system has it: the
// scan and every move store names exactly as they are on disk, so a file
// named "back\\slash.iso" is stored and found under that name. Rows written
// by other clients may use backslashes as separators ("OS\\win.iso" for
// "OS/win.iso"); for a path holding a backslash whose literal form names
// nothing (lstat), backslashes are read as "/" when that reading names
// something, stays inside the root and `accept_slashed` agrees to the path so
// read. Otherwise the literal form is the result. Paths without a backslash
// cost no system call. Errors (kInvalid): "empty repo iso path", "path out
// of root" (the joined path leaves the root, as "a/../../x" does). The
// operations on records use records/owned_record_path.h, which accepts only
// readings that the record's repository owns.
using SlashedReadingCheck = std::function<bool(const std::string& slashed)>;
base::StatusOr<std::string> resolveRepoISOAbsPathIf(std::string_view root,
                                                    std::string_view record_path,
                                                    const SlashedReadingCheck& accept_slashed);

// The place in `root` of the file that `abs_path` (resolved by
// resolveRepoISOAbsPath in `resolved_in`) names there: the same relative form
// joined to `root`, so that a record moved to another repository is read the
// same way in both. kInvalid "path out of root" when it leaves `root`.
base::StatusOr<std::string> resolveRepoISOAbsPathAs(std::string_view resolved_in,
                                                    std::string_view abs_path,
                                                    std::string_view root);

// The record's current name: "file_name" trimmed, or, when that is empty,
// the last element of "path" trimmed ("." for an empty path).
std::string currentRepoISOName(const models::RepoISO& record);

}  // namespace records
