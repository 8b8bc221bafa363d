/*
 * Moves a repository record's file into a folder chosen by its class flags, holding the
 * repository's catalogue lock from the re-read of the row to the end. If the stored path differs
 * from the caller's copy, the source path is resolved again from it. The entertainment flag wins
 * over the OS flag. OS records take the folder from a file-name rule guess or fall back to "OS".
 * Records with neither flag, and files that are links to files inside the root, return without
 * moving. The rename and row update are delegated to records::RelocateRecord, whose failure cause
 * is returned.
 */
#include "catalogue/class_relocation.h"

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "fs/repo_path.h"
#include "fs/repoiso_file_ops.h"
#include "normalization/os_rule_guess.h"
#include "records/owned_record_path.h"
#include "records/record_path.h"
#include "records/relocation.h"

namespace catalogue {

RepoISORelocation maybeRelocateRepoISOPathByFlags(repository::Registry& registry,
                                                  const records::IntentJournal& journal,
                                                  orm::DB& repo_db, uint64_t repo_id,
                                                  const std::string& root, models::RepoISO* record,
                                                  const std::string& source_abs,
                                                  bool auto_normalize) {
  RepoISORelocation out;
  if (!auto_normalize) return out;
  // The lock lives until return, so nothing changes the row between the re-read and the
  // relocation.
  records::CatalogueLock lock = records::CatalogueLock::Of(registry, repo_db.path());
  base::StatusOr<models::RepoISO> now = repo_db.FindByKey<models::RepoISO>(record->ID);
  if (!now.ok()) {
    // A row deleted meanwhile becomes recordGoneError. Any other lookup error is passed through as
    // it came.
    out.status = now.status().IsNotFound() ? records::recordGoneError() : now.status();
    return out;
  }
  std::string source = source_abs;
  // The stored path changed since the caller read it. The source is rebuilt from the stored path,
  // and moved is reported even if no relocation follows.
  if (now->Path != record->Path) {
    base::StatusOr<std::string> resolved =
        records::resolveRepoISOAbsPath(registry, root, now->Path);
    if (!resolved.ok()) {
      out.status = resolved.status();
      return out;
    }
    source = *std::move(resolved);
    out.moved = true;
  }
  *record = *std::move(now);
  const std::string name = records::currentRepoISOName(*record);
  std::string folder;
  if (record->IsEntertament) {
    // Chained assignment sets both the folder and the reported match_type to "Entertainment".
    folder = out.match_type = "Entertainment";
  } else if (record->IsOS) {
    if (auto match = normalization::GuessOSRuleByFileName(name)) {
      folder = match->TargetDir;
      out.match_type = match->TypeName;
      out.keyword = match->Keyword;
    } else {
      folder = out.match_type = "OS";
    }
  } else {
    // Neither flag is set: status is ok, match_type stays empty, and nothing moves.
    return out;
  }

  // A link stays where it is: moved as the link it would name another file
  // from its class folder (fs::checkNotLink).
  if (fs::isLinkToFileWithinRoot(root, source)) return out;
  // Example: root "/r", folder "Entertainment" and name "a.iso" give "/r/Entertainment/a.iso".
  const std::string target = base::Join({root, folder, name});
  // The folder comes from a rule and the name from row data, so the joined result is checked
  // against the root before any rename.
  if (!fs::isPathWithinRoot(root, target)) {
    out.status = base::InvalidError("target path out of repo root");
    return out;
  }
  const records::Relocation relocated = records::RelocateRecord(repo_db, record,
                                                                {.repo_id = repo_id,
                                                                 .root = root,
                                                                 .source_abs = source,
                                                                 .target_abs = target,
                                                                 .columns = {.tags = true},
                                                                 .lock = &lock,
                                                                 .journal = &journal,
                                                                 .registry = &registry});
  // On failure, a move back that itself failed is only logged; the returned status is the original
  // cause.
  if (relocated.failure) {
    if (!relocated.failure->detail.move_back.ok()) {
      base::Log(base::StrFormat("RefreshRepoISORecord: move back failed iso=%llu file=%s error=%s",
                                static_cast<unsigned long long>(record->ID),
                                relocated.placed.abs_path.c_str(),
                                relocated.failure->detail.move_back.message().c_str()));
    }
    out.status = relocated.failure->cause;
    return out;
  }
  // moved stays true if the re-read found a changed path, even when RelocateRecord left the place
  // as it was.
  out.moved = out.moved || relocated.place_changed;
  return out;
}

}  // namespace catalogue
