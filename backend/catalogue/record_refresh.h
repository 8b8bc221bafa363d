// The refresh of one catalogue record (POST /repos/:id/repoisos/:isoId/refresh)
// below the handler: its file examined where the record says it is, moved by
// the record's class flags when the repository normalizes automatically
// (catalogue/class_relocation.h) and examined again there, then either the
// record flagged missing (no regular file there) or its missing flag cleared
// and an unknown size or digest filled in from the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/step_outcome.h"
#include "catalogue/class_relocation.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "records/intent_journal.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"

namespace catalogue {

// Why a refresh stopped, in the order the steps run.
enum class RefreshStep {
  kOpenDB,            // RefreshRecordOnRequest: the repository database could not be opened
  kRepoInfo,          // the metadata row could not be read or made (cause)
  kLookup,            // the record could not be read (cause; kNotFound when there is none)
  kSourcePath,        // the record's path gives no file path (cause)
  kStorageRoot,       // the repository's storage root did not resolve (cause)
  kExamine,           // the file could not be examined (cause)
  kMarkMissing,       // the missing flag could not be stored (cause)
  kRelocate,          // the move by class flags failed (cause)
  kRelocatedPath,     // the moved record's path gives no file path (cause)
  kExamineRelocated,  // the moved file could not be examined (cause)
  kDigest,            // the file's digest could not be computed (cause)
  kStore,             // the examined size, digest or flag could not be stored (cause)
  kReload,            // the record could not be read back (cause)
  kRecordGone,        // the record was deleted meanwhile (no cause)
};

using RefreshFailure = base::StepFailure<RefreshStep>;

// Why a record can be deleted: nothing at its path, or no regular file.
enum class MissingReason { kAbsent, kDirectory, kNotFile };

// What a refresh found and did: the record as stored at the end, the
// repository's auto_normalize switch, the relocation that ran (its `moved`,
// `match_type` and `keyword`), and either that the record can be deleted
// (`missing`, with `relocated_missing` when it was found so at the path the
// relocation gave) or which of size and digest were filled in.
struct RecordRefresh {
  std::optional<RefreshFailure> failure;
  models::RepoISO record;
  bool auto_normalize = false;
  RepoISORelocation relocation;
  std::optional<MissingReason> missing;
  bool relocated_missing = false;
  bool size_updated = false;
  bool md5_updated = false;
};

// Refreshes the record `iso_id` (nullopt: no record can have the id) of the
// registered repository `repo`, opened as `repo_db`; a relocation is
// recorded in `journal` first.
RecordRefresh RefreshRecord(repository::Registry& registry, const records::IntentJournal& journal,
                            const models::Repository& repo, const repository::RepoDatabase& repo_db,
                            std::optional<uint64_t> iso_id);

// RefreshRecord on the database of `repo`, opened first (kOpenDB).
RecordRefresh RefreshRecordOnRequest(repository::Registry& registry,
                                     const records::IntentJournal& journal,
                                     const models::Repository& repo,
                                     std::optional<uint64_t> iso_id);

}  // namespace catalogue
