// The move of a record's file by its class flags, as the single-record
// refresh does it: to root / class folder / current name, with the row made
// to name the file there (records::RelocateRecord).
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "models/repoiso.h"
#include "orm/db.h"
#include "records/intent_journal.h"
#include "repository/registry.h"

namespace catalogue {

// What maybeRelocateRepoISOPathByFlags did.
struct RepoISORelocation {
  base::Status status;
  bool moved = false;      // the record's path or name columns were rewritten
  std::string match_type;  // "Entertainment", "OS" or the matched rule's type; "" when not applied
  std::string keyword;     // the matched rule's keyword
};

// With `auto_normalize` on and a class flag set on `record`, moves the file
// at `source_abs` to root / class folder / current name ("Entertainment"
// when flagged so, whatever "is_os" says; else the default rule book's folder
// for the name, or "OS") and rewrites "path", "file_name" and "tags" of the
// record (row and *record) when they differ from the final place. A file
// that is a symbolic link to a file inside the root stays where it is
// (nothing moved, match_type still set). When that
// update fails after the file moved, or the row is gone, the file is moved
// back (a failure to do so is logged as "RefreshRepoISORecord: move back
// failed ..."). Errors: "target path out of repo root", relocateRepoISOFile's,
// the update's, records::recordGoneError() for a record deleted meanwhile.
// `repo_id` names the repository in the journal of the rename.
//
// Runs under the repository's catalogue lock, with the record read again
// under it: *record is then the record as stored (and `source_abs` is
// resolved again when its path has changed meanwhile; `moved` then says so).
// The rename is recorded in `journal` first.
RepoISORelocation maybeRelocateRepoISOPathByFlags(repository::Registry& registry,
                                                  const records::IntentJournal& journal,
                                                  orm::DB& repo_db, uint64_t repo_id,
                                                  const std::string& root, models::RepoISO* record,
                                                  const std::string& source_abs,
                                                  bool auto_normalize);

}  // namespace catalogue
