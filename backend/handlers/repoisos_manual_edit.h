// Manual edit of one catalogue record: the user classifies it as an
// operating-system image, an entertainment image or neither, and keeps or
// replaces its file name. With the repository's "auto_normalize" switch on
// the file moves to the folder of its class under the decided name; with it
// off only the class flags change (and the file is renamed in its folder
// when a name is given by hand).
//
// The file and its record never part: when the file has moved and the
// record update then fails, the file is moved back before answering.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/status.h"
#include "json/decode.h"
#include "web/context.h"

namespace handlers {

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

// POST /repos/:id/repoisos/:isoId/manual-edit (and the "/api" twin). Answers
// in this order: 400 "missing id or isoId"; 404 "repo not found" / 500 "db
// query failed: "; 400 "prepare repo db failed: "; 500 "load repo info
// failed: "; 404 "repo iso record not found" / 500 "query repo iso failed: ";
// 400 "invalid request"; 400 with a normalization message; 400 "invalid
// source path: "; 400 "source file not found"; 400 with the name decision's
// message; then the branch's own answers; 200 "manual edit applied".
void ManualEditRepoISO(web::Context& ctx);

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

// Where a classified file goes when the repository normalizes automatically.
struct ManualEditTargetDir {
  std::string dir;           // "" for "others": the record's current folder
  std::string matched_type;  // the default rule book's rule type, when one matched
  std::string matched_keyword;
};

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

}  // namespace handlers
