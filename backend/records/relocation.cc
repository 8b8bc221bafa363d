#include "records/relocation.h"

#include <cinttypes>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "models/tag.h"
#include "orm/value.h"
#include "records/record_names.h"
#include "records/relocation_across_mounts.h"
#include "repository/file_owner.h"

namespace records {

const base::ErrorDetail kRecordGone{"record gone"};

bool isRecordGone(const base::Status& status) { return status.HasDetail(kRecordGone); }

base::Status recordGoneError() {
  return base::NotFoundError("repo iso record not found").WithDetail(kRecordGone);
}

namespace {

// The class flag columns the request gives.
void appendFlags(const records::RelocationColumns& columns, orm::Assignments* sets) {
  if (columns.is_os >= 0) sets->push_back({"is_os", orm::ToValue(columns.is_os != 0)});
  if (columns.is_entertainment >= 0) {
    sets->push_back({"is_entertament", orm::ToValue(columns.is_entertainment != 0)});
  }
}

}  // namespace

Relocation RelocateRecord(orm::Conn& repo_db, models::RepoISO* record,
                          const RelocationRequest& request) {
  Relocation out;
  // Settled on return, after the row update: should the process die between
  // the rename and the update, start-up makes the row follow the file.
  const records::PendingIntent intent =
      records::recordRelocationIntent(request.journal, request.repo_id, *record, request.root,
                                      request.source_abs, request.target_abs, request.columns);
  // A folder leading into another repository's tree holds nothing of this
  // one's: decided on the folder opened, which the move acts on.
  const std::string& root = request.root;
  const fs::SourceAccepted owned = [&root, &request](const std::string& at) {
    return !repository::anotherRootOwnsResolved(*request.registry, root, at);
  };
  // Into a folder on another mount the file is copied: with the lock let go
  // while the bytes are written, and the source taken away only once the
  // row names the copy.
  std::optional<RelocationAcrossMounts> across;
  if (request.lock != nullptr && !fs::sameRepoISOPath(request.source_abs, request.target_abs) &&
      RelocationAcrossMounts::Needed(request.root, request.source_abs, request.target_abs)) {
    across.emplace();
    out.placed = across->Place(
        repo_db, record, request.root, request.source_abs, request.target_abs,
        records::namesHeldByRecords(repo_db, request.root, record->ID), owned, request.lock);
  } else {
    out.placed =
        fs::relocateRepoISOFile(request.source_abs, request.target_abs, root,
                                records::namesHeldByRecords(repo_db, root, record->ID), owned);
  }
  if (request.lock != nullptr && out.placed.moved) {
    request.lock->NoteChanged(request.source_abs);
    request.lock->NoteChanged(out.placed.abs_path);
  }
  if (!out.placed.ok()) {
    out.failure = RelocationFailure{RelocationStep::kMove, out.placed.status, {}};
    return out;
  }

  const std::string final_name = base::Base(out.placed.rel_path);
  out.place_changed = out.placed.moved || record->Path != out.placed.rel_path ||
                      request.current_name.value_or(record->FileName) != final_name;
  const bool store_place = out.place_changed || request.store_unchanged;
  const std::string tags = request.columns.tags ? models::ExtractTagsFromFileName(final_name) : "";
  orm::Assignments sets;
  if (store_place) {
    sets.push_back({"path", orm::ToValue(out.placed.rel_path)});
    sets.push_back({"file_name", orm::ToValue(final_name)});
    if (request.columns.tags) sets.push_back({"tags", orm::ToValue(tags)});
  }
  appendFlags(request.columns, &sets);
  if (sets.empty()) return out;

  base::StatusOr<int64_t> affected = repo_db.Update<models::RepoISO>(record->ID, sets);
  if (out.placed.moved && (!affected.ok() || *affected == 0)) {
    // The file must stay named by its row: it goes back where the row says.
    base::Status cause =
        affected.ok() ? base::NotFoundError(base::StrFormat(
                            "repoiso row %" PRIu64 " not found, relocation undone", record->ID))
                      : affected.status();
    base::Status back = across ? across->DropCopy()
                               : fs::moveRepoISOFileWithFallback(request.root, out.placed.abs_path,
                                                                 request.root, request.source_abs);
    out.failure =
        RelocationFailure{affected.ok() ? RelocationStep::kRowGone : RelocationStep::kUpdate,
                          std::move(cause), std::move(back)};
    return out;
  }
  if (!affected.ok()) {
    out.failure = RelocationFailure{RelocationStep::kUpdate, affected.status(), {}};
    return out;
  }
  if (across) across->DropSource();

  if (store_place) {
    record->Path = out.placed.rel_path;
    record->FileName = final_name;
    if (request.columns.tags) record->Tags = tags;
  }
  if (request.columns.is_os >= 0) record->IsOS = request.columns.is_os != 0;
  if (request.columns.is_entertainment >= 0) {
    record->IsEntertament = request.columns.is_entertainment != 0;
  }
  return out;
}

}  // namespace records
