// Manual edit of one catalogue record: the user classifies it as an
// operating-system image, an entertainment image or neither, and keeps or
// replaces its file name. With the repository's "auto_normalize" switch on
// the file moves to the folder of its class under the decided name; with it
// off only the class flags change (and the file is renamed in its folder
// when a name is given by hand).
//
// The file and its record never part: when the file has moved and the
// record update then fails, the file is moved back before returning.
//
// The edit runs under the repository's catalogue lock, from reading the
// record again to storing it; a name another record of the repository holds
// (a missing one's included) is never shared: the file takes the next free
// name, as it does beside a file already there ("a/b.iso" taken gives
// "a/b_1.iso").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/status.h"
#include "base/step_outcome.h"
#include "fs/repoiso_file_ops.h"
#include "json/decode.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "records/intent_journal.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"

namespace catalogue {

// The body of POST /repos/:id/repoisos/:isoId/manual-edit; every key is
// optional at decoding.
struct manualEditRepoISORequest {
  std::string TargetType;  // "os", "entertainment" or "others"
  std::string NameMode;    // "auto" (keep the name; default) or "manual"
  std::string ManualName;  // the new file name, used in mode "manual"
  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member("target_type", &manualEditRepoISORequest::TargetType),
                           json::Member("name_mode", &manualEditRepoISORequest::NameMode),
                           json::Member("manual_name", &manualEditRepoISORequest::ManualName));
  }
};

// Why an edit stopped, in the order the steps run. Nothing has changed
// unless the file was moved and the move back failed.
enum class ManualEditError {
  // EditRecordOnRequest only, before the edit:
  kRepoLookup,    // the registry row (cause kNotFound when there is none)
  kOpenDB,        // the repository database could not be opened
  kRepoInfo,      // the metadata row could not be read or made
  kRecordLookup,  // the record (cause kNotFound when there is none)
  kInvalidBody,   // the body could not be decoded (cause: the decoding's error)
  // The edit:
  kInvalidRequest,  // a rule of normalizeManualEditRepoISORequest (cause: its message)
  kRecordGone,      // the record was deleted meanwhile
  kReadRecord,      // the record could not be read again
  kInvalidSource,   // the record's path does not resolve within the root
  kSourceNotFound,  // nothing at the record's path, or a file another repository owns
  kSourceNotFile,   // a FIFO, device or socket at the record's path
  kInvalidName,     // the name decision failed (cause: its message)
  kInvalidTarget,   // the target path could not be built
  kMove,            // moving (or renaming) the file failed
  kUpdate,          // the record update failed; the file was moved back
  kReload,          // reading the updated record back failed
};

// An edit that stopped: the step, its cause, and for kMove the two paths;
// for kUpdate after a move, the failure of the move back (ok when it
// succeeded or there was nothing to move back) with the paths it was between.
struct ManualEditDetail {
  std::string source;  // the record's absolute path
  std::string target;  // kMove: where the file was to go
  base::Status move_back;
  std::string moved_to;  // kUpdate: where the file had gone
};
using ManualEditFailure = base::StepFailure<ManualEditError, ManualEditDetail>;

// Where a classified file goes when the repository normalizes automatically.
struct ManualEditTargetDir {
  std::string dir;           // "" for "others": the record's current folder
  std::string matched_type;  // the default rule book's rule type, when one matched
  std::string matched_keyword;
};

// The edit as applied, or the failure.
struct ManualEditResult {
  std::optional<ManualEditFailure> failure;
  manualEditRepoISORequest req;  // as normalized
  std::string source;            // the record's absolute path before the edit
  ManualEditTargetDir dir;       // with relocation only
  fs::RelocatedFile moved;       // where the file lies now, and whether it moved
  models::RepoISO record;        // the record as stored afterwards
  // EditRecordOnRequest: the repository as found (its id is set once found).
  uint64_t repo_id = 0;
  bool auto_normalize = false;  // the repository's switch, once its metadata row is read
  std::string db_path;          // the repository database's file
};

// Checks `req` (normalizeManualEditRepoISORequest), the record (`record.ID`,
// read again under the lock), its file and the new name, then applies the
// edit to it in `repo`, opened as `repo_db`: with `auto_normalize` the file
// moves to the folder of its class
// (decideManualEditTargetDir) under the decided name, otherwise only the
// class flags change and, in mode "manual", the file is renamed in its
// folder. Every move is journaled until the record names the file.
ManualEditResult ApplyManualEdit(repository::Registry& registry,
                                 const records::IntentJournal& journal,
                                 const models::Repository& repo,
                                 const repository::RepoDatabase& repo_db, bool auto_normalize,
                                 const models::RepoISO& record, manualEditRepoISORequest req);

// The route's edit: looks up the repository `repo_text` and its record
// `iso_text` (id texts; one that is no unsigned decimal key names nothing),
// opens the database and ensures the metadata row, then, when the body
// decoded (`req`), ApplyManualEdit with the repository's auto_normalize
// switch.
ManualEditResult EditRecordOnRequest(repository::Registry& registry,
                                     const records::IntentJournal& journal,
                                     std::string_view repo_text, std::string_view iso_text,
                                     base::StatusOr<manualEditRepoISORequest> req);

// Trims and lower-cases "target_type" and "name_mode", trims "manual_name",
// defaults the mode to "auto" and validates; the first failing rule gives
// kInvalid "target_type must be os, entertainment or others", "name_mode must
// be auto or manual", "manual_name required when name_mode is manual" or
// "manual_name must end with .iso".
base::Status normalizeManualEditRepoISORequest(manualEditRepoISORequest* req);

// The file name the record gets: the sanitized current name (kInvalid
// "current file name is empty" when nothing is left), prefixed for an
// entertainment image in mode "auto" with entertainmentPathPrefixForAuto
// and "_"; in mode "manual" the sanitized manual name.
base::StatusOr<std::string> decideManualEditTargetFileName(std::string_view target_type,
                                                           std::string_view name_mode,
                                                           std::string_view manual_name,
                                                           std::string_view current_rel_path,
                                                           std::string_view current_name);

// "entertainment": "Entertainment"; "os": the folder of the default rule
// book's rule matching `name`, else "OS"; "others": "".
ManualEditTargetDir decideManualEditTargetDir(std::string_view target_type, std::string_view name);

// The absolute target of the file: root / folder / name, or, for a blank
// folder, root / the record's current folder / name, lexically cleaned.
// kInvalid "target file name is invalid" (the name sanitizes to nothing) or
// "target path out of repo root".
base::StatusOr<std::string> buildManualEditTargetAbs(std::string_view root,
                                                     std::string_view current_rel_path,
                                                     std::string_view folder,
                                                     std::string_view name);

// The folders of a record path below an optional leading "Entertainment",
// joined with "_" and with blanks made "_" ("Games/Action/x.iso" gives
// "Games_Action"); "" for a file in the root or directly in "Entertainment".
std::string entertainmentPathPrefixForAuto(std::string_view current_rel_path);

// The last path element of a user-given name (backslashes count as "/"),
// trimmed; "" when nothing usable is left ("", ".", "..", "/").
std::string sanitizeInputFileName(std::string_view name);

}  // namespace catalogue
