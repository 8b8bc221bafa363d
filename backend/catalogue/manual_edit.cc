/*
 * Applies a user's manual classification and naming to one catalogue record. The request is
 * normalized and validated first. Then, under the repository's catalogue lock, the record is read
 * again, its file is resolved and checked, and the new name is decided from that fresh record. One
 * of two branches runs next: with auto-normalize the file is relocated to its class folder;
 * otherwise only the class flags are written, or in mode "manual" the file is renamed in its own
 * folder. Both branches share one Edit of references, and a successful edit is reloaded and its
 * old and new paths are noted on the lock.
 */
#include "catalogue/manual_edit.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "catalogue/record_scope.h"
#include "fs/repo_path.h"
#include "fs/repoiso_file_ops.h"
#include "models/repo_info.h"
#include "normalization/os_rule_guess.h"
#include "orm/value.h"
#include "records/catalogue_lock.h"
#include "records/operation_intent.h"
#include "records/owned_record_path.h"
#include "records/record_path.h"
#include "records/relocation.h"
#include "repository/file_owner.h"
#include "repository/repo_info_meta.h"

namespace catalogue {
namespace {

// Backslashes count as separators in every helper below, so "a\\b.iso" is treated as "a/b.iso".
std::string slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Strips only leading and trailing `c`. A text made only of `c` gives "", for example "//" with
// '/'.
std::string trimChars(std::string_view s, char c) {
  const size_t b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return std::string();
  return std::string(s.substr(b, s.find_last_not_of(c) - b + 1));
}

// Empty parts are kept: "a//b" gives "a", "", "b". A text without '/' gives one part.
std::vector<std::string> splitSlash(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = s.find('/', start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

struct ClassFlags {
  bool is_os = false;
  bool is_entertainment = false;
};

// "others", or any other text, leaves both flags false. Normalization lets only the three types
// reach this point.
ClassFlags classFlagsOf(std::string_view target_type) {
  if (target_type == "os") return {true, false};
  if (target_type == "entertainment") return {false, true};
  return {};
}

// The checked parts of an edit that the two branches share.
struct Edit {
  // Every member except flags is a reference into the caller's locals or its result (source, req,
  // decided_name), so an Edit must not outlive ApplyManualEdit's frame.
  const models::Repository& repo;
  const repository::RepoDatabase& repo_db;
  const models::RepoISO& record;
  const manualEditRepoISORequest& req;
  const std::string& source;
  const std::string& decided_name;
  ClassFlags flags;
  records::CatalogueLock& lock;
  const records::IntentJournal& journal;
  repository::Registry& registry;
};

ManualEditFailure failure(ManualEditError error, base::Status cause) {
  return {error, std::move(cause)};
}

// Renames the file to `target`, or to the next free name beside it when a
// file or another record holds that name, and stores `columns` with its
// final place (records::RelocateRecord, which moves the file back when the
// row cannot take it). A failure is kMove or kUpdate.
std::optional<ManualEditFailure> relocate(const Edit& e, const std::string& target,
                                          const records::RelocationColumns& columns,
                                          fs::RelocatedFile& moved) {
  // The link check runs only when the path changes. An edit that keeps the path just stores the
  // columns.
  if (!fs::sameRepoISOPath(e.source, target)) {
    // A link is never moved as the link (fs::checkNotLink): one to a file
    // inside the root is refused as a file that is not a regular file (one
    // leading out of it fails the relocation's own check).
    if (fs::isLinkToFileWithinRoot(e.repo_db.root, e.source)) {
      return failure(ManualEditError::kSourceNotFile, base::Status::Ok());
    }
  }
  // The relocation works on a copy, so the caller's record stays as it was read.
  models::RepoISO record = e.record;
  const records::Relocation relocated = records::RelocateRecord(*e.repo_db.db, &record,
                                                                {.repo_id = e.repo.ID,
                                                                 .root = e.repo_db.root,
                                                                 .source_abs = e.source,
                                                                 .target_abs = target,
                                                                 .columns = columns,
                                                                 .store_unchanged = true,
                                                                 .lock = &e.lock,
                                                                 .journal = &e.journal,
                                                                 .registry = &e.registry});
  // `moved` is set before the failure check, so the result tells where the file lies even when the
  // edit stopped.
  moved = relocated.placed;
  if (!relocated.failure) return std::nullopt;
  const records::RelocationFailure& f = *relocated.failure;
  // Another repository's file is no file of this record's.
  if (fs::isSourceNotAccepted(f.cause)) {
    return failure(ManualEditError::kSourceNotFound, base::Status::Ok());
  }
  // A failure while moving gives kMove; a failure in any later step gives kUpdate.
  ManualEditFailure out = failure(
      f.step == records::RelocationStep::kMove ? ManualEditError::kMove : ManualEditError::kUpdate,
      f.cause);
  out.detail.source = e.source;
  if (f.step == records::RelocationStep::kMove) {
    out.detail.target = target;
  } else if (relocated.placed.moved) {
    out.detail.move_back = f.detail.move_back;
    out.detail.moved_to = relocated.placed.abs_path;
  }
  return out;
}

// The class flags as the relocation stores them.
records::RelocationColumns editColumns(const Edit& e) {
  return {.is_os = e.flags.is_os, .is_entertainment = e.flags.is_entertainment, .tags = true};
}

// The file to the folder of its class under the decided name, then the record.
std::optional<ManualEditFailure> applyWithRelocation(const Edit& e, ManualEditResult& result) {
  // result.dir is recorded before the target is built, so it is reported even when the build
  // fails. "others" gives an empty dir, which keeps the record's current folder.
  result.dir = decideManualEditTargetDir(e.req.TargetType, e.decided_name);
  base::StatusOr<std::string> target =
      buildManualEditTargetAbs(e.repo_db.root, e.record.Path, result.dir.dir, e.decided_name);
  if (!target.ok()) return failure(ManualEditError::kInvalidTarget, target.status());
  return relocate(e, *target, editColumns(e), result.moved);
}

// The class flags, and in mode "manual" the new name in the file's folder.
std::optional<ManualEditFailure> applyFlagsOnly(const Edit& e, ManualEditResult& result) {
  // In mode "auto" with relocation off, the file stays where it is under its current name.
  if (e.req.NameMode == "manual") {
    base::StatusOr<std::string> target =
        buildManualEditTargetAbs(e.repo_db.root, e.record.Path, "", e.decided_name);
    if (!target.ok()) return failure(ManualEditError::kInvalidTarget, target.status());
    return relocate(e, *target, editColumns(e), result.moved);
  }
  const orm::Assignments sets = {{"is_os", e.flags.is_os},
                                 {"is_entertament", e.flags.is_entertainment}};
  // Only the two flag columns are written, keyed by the id of the re-read record.
  base::StatusOr<int64_t> updated = e.repo_db.db->Update<models::RepoISO>(e.record.ID, sets);
  if (!updated.ok()) return failure(ManualEditError::kUpdate, updated.status());
  return std::nullopt;
}

}  // namespace

ManualEditResult EditRecordOnRequest(repository::Registry& registry,
                                     const records::IntentJournal& journal,
                                     std::string_view repo_text, std::string_view iso_text,
                                     base::StatusOr<manualEditRepoISORequest> req) {
  using Step = ManualEditError;
  ManualEditResult out;
  RecordScope scope;
  // The lookups run before the body's decoding result is examined, so a missing repository or
  // record is reported ahead of a bad body.
  if (auto failed = OpenRecordScope(registry, repo_text, iso_text, /*with_info=*/true, &scope)) {
    return StoppedInScope(
        std::move(out), *failed,
        std::array{Step::kRepoLookup, Step::kOpenDB, Step::kRepoInfo, Step::kRecordLookup});
  }
  if (!req.ok()) return base::stoppedAt(std::move(out), Step::kInvalidBody, req.status());

  ManualEditResult done =
      ApplyManualEdit(registry, journal, scope.repo, scope.repo_db, scope.info.AutoNormalize,
                      scope.record, std::move(req).value());
  // These fields are set on ApplyManualEdit's result whether it succeeded or stopped.
  done.repo_id = scope.repo.ID;
  done.auto_normalize = scope.info.AutoNormalize;
  done.db_path = scope.repo_db.db_path;
  return done;
}

ManualEditResult ApplyManualEdit(repository::Registry& registry,
                                 const records::IntentJournal& journal,
                                 const models::Repository& repo,
                                 const repository::RepoDatabase& repo_db, bool auto_normalize,
                                 const models::RepoISO& read_record, manualEditRepoISORequest req) {
  ManualEditResult result;
  // Normalizing in place first means the stored request, and every decision below, sees trimmed,
  // lower-cased values.
  if (base::Status valid = normalizeManualEditRepoISORequest(&req); !valid.ok()) {
    result.failure = failure(ManualEditError::kInvalidRequest, valid);
    return result;
  }
  result.req = std::move(req);

  // The lock covers the rest of the function: the re-read, the move and the store.
  records::CatalogueLock lock = records::CatalogueLock::Of(registry, repo_db.db_path);
  // The record is read again by id because the caller's copy may be stale. A deletion since then
  // is kRecordGone with an ok cause; other read errors keep their cause.
  base::StatusOr<models::RepoISO> now = repo_db.db->FindByKey<models::RepoISO>(read_record.ID);
  if (!now.ok()) {
    result.failure = now.status().IsNotFound()
                         ? failure(ManualEditError::kRecordGone, base::Status::Ok())
                         : failure(ManualEditError::kReadRecord, now.status());
    return result;
  }
  const models::RepoISO& record = *now;

  base::StatusOr<std::string> source =
      records::resolveRepoISOAbsPath(registry, *repo_db.db, repo_db.root, record);
  if (!source.ok()) {
    result.failure = failure(ManualEditError::kInvalidSource, source.status());
    return result;
  }
  result.source = std::move(source).value();
  // stat follows links, so a link to a regular file passes here, while FIFOs, devices and sockets
  // are refused as kSourceNotFile.
  struct stat st;
  // Any stat failure, not only a missing path, is reported as kSourceNotFound.
  if (::stat(result.source.c_str(), &st) != 0) {
    result.failure = failure(ManualEditError::kSourceNotFound, base::Status::Ok());
    return result;
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
    result.failure = failure(ManualEditError::kSourceNotFile, base::Status::Ok());
    return result;
  }
  // A file another repository owns is none of this record's; the
  // relocation asks again of the folder it opens.
  if (repository::anotherRootOwnsPath(registry, repo_db.root, result.source)) {
    result.failure = failure(ManualEditError::kSourceNotFound, base::Status::Ok());
    return result;
  }

  const manualEditRepoISORequest& r = result.req;
  // The name is decided from the fresh record's path and name, not from read_record.
  base::StatusOr<std::string> decided = decideManualEditTargetFileName(
      r.TargetType, r.NameMode, r.ManualName, record.Path, records::currentRepoISOName(record));
  if (!decided.ok()) {
    result.failure = failure(ManualEditError::kInvalidName, decided.status());
    return result;
  }

  // Because edit refers to result.source, result.req and the local decided name, none of them may
  // be reassigned while the branches run.
  const Edit edit{repo, repo_db, record,  r, result.source, *decided, classFlagsOf(r.TargetType),
                  lock, journal, registry};
  // For an "os" edit of "a/x.iso", the switch on may move the file to a rule's folder; the switch
  // off changes only is_os and is_entertainment.
  result.failure =
      auto_normalize ? applyWithRelocation(edit, result) : applyFlagsOnly(edit, result);
  if (result.failure) return result;

  // Reading the row back makes the result show what was stored, not the in-memory copy.
  base::StatusOr<models::RepoISO> reloaded = repo_db.db->FindByKey<models::RepoISO>(record.ID);
  if (!reloaded.ok()) {
    result.failure = failure(ManualEditError::kReload, reloaded.status());
    return result;
  }
  result.record = std::move(reloaded).value();
  // A re-index reconciling meanwhile keeps the row as written here, whether
  // its file moved or only its columns changed.
  lock.NoteChanged(result.source);
  // The new path is noted only when it resolves. Otherwise only the old path is noted, and the
  // edit still counts as done.
  if (base::StatusOr<std::string> now_at =
          records::resolveRepoISOAbsPath(registry, repo_db.root, result.record.Path);
      now_at.ok()) {
    lock.NoteChanged(*now_at);
  }
  return result;
}

base::Status normalizeManualEditRepoISORequest(manualEditRepoISORequest* req) {
  // ManualName is trimmed only; its case is kept.
  req->TargetType = base::ToLowerASCII(base::TrimUnicodeSpace(req->TargetType));
  req->NameMode = base::ToLowerASCII(base::TrimUnicodeSpace(req->NameMode));
  req->ManualName = base::TrimUnicodeSpace(req->ManualName);
  const std::string& type = req->TargetType;
  if (type != "os" && type != "entertainment" && type != "others") {
    return base::InvalidError("target_type must be os, entertainment or others");
  }
  // A mode that is blank after trimming defaults to "auto", so "  " is accepted.
  if (req->NameMode.empty()) req->NameMode = "auto";
  if (req->NameMode != "auto" && req->NameMode != "manual") {
    return base::InvalidError("name_mode must be auto or manual");
  }
  if (req->NameMode == "manual") {
    if (req->ManualName.empty()) {
      return base::InvalidError("manual_name required when name_mode is manual");
    }
    // The extension check looks at the sanitized name, so "sub/dir/New.ISO" passes as "New.ISO",
    // and ".." fails because it sanitizes to "".
    const std::string name = sanitizeInputFileName(req->ManualName);
    // The extension runs from the last dot: "new.iso.bak" gives ".bak" and is refused. The
    // comparison ignores ASCII case.
    const size_t dot = name.rfind('.');
    const std::string_view ext =
        dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    if (!base::EqualFoldASCII(ext, ".iso"))
      return base::InvalidError("manual_name must end with .iso");
  }
  return base::Status::Ok();
}

base::StatusOr<std::string> decideManualEditTargetFileName(std::string_view target_type,
                                                           std::string_view name_mode,
                                                           std::string_view manual_name,
                                                           std::string_view current_rel_path,
                                                           std::string_view current_name) {
  // The current name is checked first in every mode, so an empty current name fails even when a
  // valid manual name is given.
  const std::string current = sanitizeInputFileName(current_name);
  if (current.empty()) return base::InvalidError("current file name is empty");
  // Manual mode returns the sanitized manual name with no entertainment prefix.
  if (name_mode == "manual") return sanitizeInputFileName(manual_name);
  if (target_type == "entertainment") {
    const std::string prefix = entertainmentPathPrefixForAuto(current_rel_path);
    // For example, "A B/x.iso" with current name "x.iso" gives the prefix "A_B" and the name
    // "A_B_x.iso". With no prefix, the name is kept.
    if (!prefix.empty()) return prefix + "_" + current;
  }
  return current;
}

ManualEditTargetDir decideManualEditTargetDir(std::string_view target_type, std::string_view name) {
  if (target_type == "entertainment") return {"Entertainment", "", ""};
  if (target_type == "os") {
    // The rule is guessed from the decided name, so a manual name can change the folder.
    std::optional<normalization::OSRuleMatch> match = normalization::GuessOSRuleByFileName(name);
    if (match) return {match->TargetDir, match->TypeName, match->Keyword};
    return {"OS", "", ""};
  }
  // "others" and any unknown type give an empty dir, which keeps the current folder.
  return {};
}

base::StatusOr<std::string> buildManualEditTargetAbs(std::string_view root,
                                                     std::string_view current_rel_path,
                                                     std::string_view folder,
                                                     std::string_view name) {
  const std::string file = sanitizeInputFileName(name);
  if (file.empty()) return base::InvalidError("target file name is invalid");
  std::string target;
  // A folder made only of blanks counts as no folder.
  if (!base::TrimUnicodeSpace(folder).empty()) {
    target = base::Join({root, folder, file});
  } else {
    // "a/b/x.iso" gives "a/b". A bare "x.iso" gives ".", which is cleared so the target is
    // root/name.
    std::string current_dir = base::Dir(trimChars(slashed(current_rel_path), '/'));
    if (current_dir == ".") current_dir.clear();
    target = base::Join({root, current_dir, file});
  }
  // The root check runs on the joined path, so a folder such as "../out" is refused even though
  // each piece on its own looked fine.
  if (!fs::isPathWithinRoot(root, target)) {
    return base::InvalidError("target path out of repo root");
  }
  return target;
}

std::string entertainmentPathPrefixForAuto(std::string_view current_rel_path) {
  const std::string rel = trimChars(slashed(current_rel_path), '/');
  if (rel.empty()) return std::string();
  std::vector<std::string> parts = splitSlash(rel);
  // A single part is a file directly in the root, which gets no prefix.
  if (parts.size() < 2) return std::string();
  parts.pop_back();
  // Only a first folder named "entertainment" in any ASCII case is dropped:
  // "Entertainment/Games/x.iso" gives "Games".
  if (base::EqualFoldASCII(parts.front(), "entertainment")) parts.erase(parts.begin());
  if (parts.empty()) return std::string();
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "_";
    joined += parts[i];
  }
  // Blanks become "_" before the outer "_" are trimmed, so " _Fun_ " becomes "__Fun__" and then
  // "Fun".
  std::replace(joined.begin(), joined.end(), ' ', '_');
  return trimChars(joined, '_');
}

std::string sanitizeInputFileName(std::string_view name) {
  // Backslashes are turned into slashes before trimming and taking the last element, so
  // "..\\..\\evil.iso" keeps only "evil.iso".
  const std::string cleaned = base::TrimUnicodeSpace(slashed(name));
  if (cleaned.empty()) return std::string();
  const std::string base = base::Base(cleaned);
  // "/" is what is left of a name made of slashes only: no file name.
  if (base == "." || base == ".." || base == "/") return std::string();
  return base;
}

}  // namespace catalogue
