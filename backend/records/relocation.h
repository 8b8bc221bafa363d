// The relocation of one catalogue record inside its repository: its file is
// renamed to a wished place (or the next free name beside it) and its row
// made to name the file there. The one operation behind the refresh's move
// by class flags, the pipeline's OS relocation and the manual edit.
//
// The file and its record never part: a journal intent is recorded before
// the rename (start-up makes the row follow the file should a kill come
// between the two), and when the row cannot be updated after the file moved,
// or is gone, the file is moved back to where the row named it.
//
// A file that another registered repository owns (repository/file_owner.h,
// asked of the source's folder as opened) is not moved: the relocation fails
// at kMove with fs::kSourceNotAccepted, as for a source that is absent.
//
// One file, one record: the free-name search passes over every path that
// another record of the repository names, a missing one's included. The
// caller holds the repository's catalogue lock (records/catalogue_lock.h)
// from reading the record to the end of the relocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/step_outcome.h"
#include "fs/repoiso_file_ops.h"
#include "models/repoiso.h"
#include "orm/conn.h"
#include "records/catalogue_lock.h"
#include "records/intent_journal.h"
#include "records/operation_intent.h"
#include "repository/registry.h"

namespace records {

// The detail of the failure of an operation on a record that another
// operation deleted first (kNotFound "repo iso record not found").
extern const base::ErrorDetail kRecordGone;
bool isRecordGone(const base::Status& status);
base::Status recordGoneError();

// Why a relocation stopped.
enum class RelocationStep {
  kMove,     // the rename failed; nothing changed
  kUpdate,   // the row update failed; a moved file was moved back (see move_back)
  kRowGone,  // the file moved but no row was there to update; it was moved back
};

// What a stopped relocation carries beside its step and cause.
struct RelocationDetail {
  base::Status move_back;
};

// A relocation that stopped: the step, its cause, and for kUpdate and
// kRowGone the outcome of moving the file back (ok when it went back or
// never moved).
using RelocationFailure = base::StepFailure<RelocationStep, RelocationDetail>;

// What a relocation did: where the file lies now, whether the row's path
// and name columns were rewritten, or the failure.
struct Relocation {
  std::optional<RelocationFailure> failure;
  fs::RelocatedFile placed;
  bool place_changed = false;  // "path" and "file_name" were stored anew
};

// What to relocate and what to store with it.
struct RelocationRequest {
  uint64_t repo_id = 0;    // names the repository in the journal
  std::string root;        // the repository root
  std::string source_abs;  // the record's file, as resolveRepoISOAbsPath gives it
  std::string target_abs;  // the wished place, inside the root
  // Columns stored besides "path" and "file_name": the class flags (-1
  // leaves a column) and the tags of the final name.
  records::RelocationColumns columns;
  // Store the row even when the file stays where the row names it (the
  // manual edit rewrites its columns); otherwise only the class flags given
  // are stored then, and nothing when there are none.
  bool store_unchanged = false;
  // The name the record counts as having when deciding whether its place
  // changed; unset: its "file_name" column as stored.
  std::optional<std::string> current_name = std::nullopt;
  // The catalogue lock the caller holds: the paths changed are noted for
  // the scans running meanwhile, and a copy across mounts is staged with it
  // let go (records/relocation_across_mounts.h). May be null where no scan
  // can run (tests); the file is then moved as fs::relocateRepoISOFile does.
  records::CatalogueLock* lock = nullptr;
  // The journal the rename is recorded in first; null records nothing.
  const records::IntentJournal* journal = nullptr;
  // The registry that tells which repository owns the folders on the way;
  // not null.
  repository::Registry* registry = nullptr;
};

// Relocates `*record` (its row in `repo_db`) as `request` says, by
// fs::relocateRepoISOFile, or into a folder on another mount by a copy
// staged with the lock let go (then *record is read again under it); on
// success *record holds what was stored.
Relocation RelocateRecord(orm::Conn& repo_db, models::RepoISO* record,
                          const RelocationRequest& request);

}  // namespace records
