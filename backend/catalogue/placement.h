// The middle steps shared by the two add operations (POST /repos/:id/repoisos
// and POST /addiso): check the source file, record it in place or copy it
// into the repository's "manual_added" folder, refuse a path already in the
// catalogue, insert the record and hand it to the post-index pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/step_outcome.h"
#include "fs/source_path.h"
#include "models/repoiso.h"
#include "records/intent_journal.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"

namespace catalogue {

// The folder directly under a repository root that copies go to.
inline constexpr char kManualAddedFolder[] = "manual_added";

// Why a placement stopped, in the order the steps run.
enum class PlacementError {
  kSourceNotFound,     // nothing at the source path
  kSourceNotRegular,   // a directory
  kSourceNotFile,      // a FIFO, device or socket
  kSourceOutsideHome,  // a link out of the home root
  kSourceStat,         // the source could not be examined
  kNotISO,             // the name does not end in ".iso"
  kTargetOutOfRoot,    // the copy's place leaves the repository root
  kPrepareFolder,      // "manual_added" could not be checked or made
  kAllocateTarget,     // no free name in "manual_added"
  kCopy,               // the copy failed
  kRepoRetired,        // a merge's clean-up is removing the repository (cause: the refusal)
  kRelativePath,       // the target's path relative to the root
  kAlreadyCatalogued,  // a record holds the path already
  kQueryExisting,      // the duplicate check failed
  kStatTarget,         // the placed file could not be examined
  kInsert,             // the record insert failed
};

// A placement that stopped: the step, its cause (none for kNotISO,
// kTargetOutOfRoot and kAlreadyCatalogued), and for the steps from
// kAlreadyCatalogued on the record path being added (`rel`); for
// kAlreadyCatalogued the id of the record that holds it.
struct PlacementDetail {
  std::string rel;
  uint64_t existing_id = 0;
};
using PlacementFailure = base::StepFailure<PlacementError, PlacementDetail>;

// The record as inserted (with its id) and whether the file was copied, or
// the failure.
struct Placement {
  std::optional<PlacementFailure> failure;
  models::RepoISO record;
  bool copied = false;
};

// The placement steps for the resolved `source` into the repository
// `repo_id` opened as `repo_db`:
//   1. the source, links followed, must be a regular file within the home
//      root;
//   2. its name must end in ".iso" in any case;
//   3. a source inside the repository root (lexically and with links
//      resolved) and outside the tree of every other registered repository
//      (repository/repo_overlap.h) is recorded where it is; any other is
//      copied and flushed under a temporary name in "<root>/manual_added",
//      then renamed without replacing to the first free name there;
//   4. no record may hold the new relative path yet;
//   5. the record is inserted and handed, with a copy of the shared handle,
//      to the post-index pipeline.
// The copy's bytes are written with no lock held; from the choice of its
// name to the insert the repository's catalogue lock is held, so an add
// never interleaves with another operation on the repository's files, two
// adds of one path cannot both pass the duplicate check, and an add to a
// repository that a merge's clean-up is removing is refused
// (kRepoRetired). On every failure after the copy was made
// (kAlreadyCatalogued included) the copy is removed again; a source recorded
// in place is never touched.
// The copy is recorded in `journal` before it is placed.
Placement PlaceRepoISO(repository::Registry& registry, const records::IntentJournal& journal,
                       uint64_t repo_id, const repository::RepoDatabase& repo_db,
                       const fs::InternalSourcePath& source);

// True when the extension of `path` (from the last "." after the last "/")
// is ".iso" under Unicode simple case folding (".ISO", ".Iso", ".iſo").
bool hasISOExtension(std::string_view path);

}  // namespace catalogue
