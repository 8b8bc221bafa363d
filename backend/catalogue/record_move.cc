#include "catalogue/record_move.h"

#include <string>
#include <utility>

#include "base/strings.h"
#include "catalogue/id_lookup.h"
#include "models/repo_info.h"
#include "models/repository.h"
#include "normalization/pipeline.h"
#include "records/operation_intent.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/storage_root.h"

namespace catalogue {
namespace {

// One end of the move: the registry row, its open database and metadata row.
struct MoveSide {
  models::Repository repo;
  repository::RepoDatabase scoped;
  models::RepoInfo info;
};

// The steps one side stops at.
struct SideSteps {
  RecordMoveStep open;
  RecordMoveStep info;
};

// Opens the side's database and ensures its metadata row; the failure, if any.
std::optional<base::StepFailure<RecordMoveStep, RecordMoveDetail>> openSide(
    repository::Registry& registry, MoveSide* side, const SideSteps& steps) {
  base::StatusOr<repository::RepoDatabase> scoped =
      repository::openRepoScopedDB(registry, side->repo);
  if (!scoped.ok()) return {{steps.open, scoped.status()}};
  side->scoped = std::move(scoped).value();
  base::StatusOr<models::RepoInfo> info =
      repository::EnsureRepoInfoFromRepository(*side->scoped.db, side->repo);
  if (!info.ok()) return {{steps.info, info.status()}};
  side->info = std::move(info).value();
  return std::nullopt;
}

// The transfer of `record` from `source` to `target` as a journaled move,
// then the target's pipeline when it normalizes automatically.
RecordMove transfer(repository::Registry& registry, const records::IntentJournal& journal,
                    RecordMove out, const models::RepoISO& record, const MoveSide& source,
                    const MoveSide& target) {
  // Should the process die once the target record is committed, start-up
  // finishes or undoes the move.
  records::PendingIntent intent(&journal);
  const records::Transfer moved = records::TransferRecord(
      record, {source.repo.ID, &source.scoped, repository::storageRootOf(source.repo)},
      {target.repo.ID, &target.scoped, repository::storageRootOf(target.repo)},
      {.intent_kind = records::kIntentMove,
       .journal = &intent,
       .registry = &registry,
       .moving = {}});
  if (moved.failure) {
    out = base::stoppedAt(std::move(out), RecordMoveStep::kTransfer, moved.failure->cause);
    out.failure->detail = {moved.failure->step, moved.failure->detail.existing_id};
    return out;
  }
  intent.Settle();

  out.moved = moved.record;
  out.target_normalize = target.info.AutoNormalize;
  if (out.target_normalize) {
    normalization::StartAsyncPostIndexNormalization(
        registry, journal, target.repo.ID, target.scoped.db, target.scoped.root, {moved.record});
  }
  return out;
}

}  // namespace

RecordMove MoveRecord(repository::Registry& registry, const records::IntentJournal& journal,
                      std::string_view repo_text, std::string_view iso_text,
                      uint64_t target_repo_id) {
  using Step = RecordMoveStep;
  RecordMove out;
  MoveSide source;
  base::StatusOr<models::Repository> source_repo = FindRepositoryByIDText(registry, repo_text);
  if (!source_repo.ok()) return base::stoppedAt(out, Step::kSourceLookup, source_repo.status());
  source.repo = std::move(source_repo).value();
  out.source_repo_id = source.repo.ID;
  if (source.repo.ID == target_repo_id) return base::stoppedAt(out, Step::kSameRepo);
  if (auto failed = openSide(registry, &source, {Step::kOpenSource, Step::kSourceInfo})) {
    out.failure = std::move(failed);
    return out;
  }
  out.single_move = source.info.SingleMove;
  if (!source.info.SingleMove) return base::stoppedAt(out, Step::kSingleMoveOff);
  base::StatusOr<models::RepoISO> record = FindRecordByIDText(source.scoped, iso_text);
  if (!record.ok()) return base::stoppedAt(out, Step::kSourceRecordLookup, record.status());
  out.source_record_id = record->ID;

  MoveSide target;
  base::StatusOr<models::Repository> target_repo =
      FindRepositoryByIDText(registry, std::to_string(target_repo_id));
  if (!target_repo.ok()) return base::stoppedAt(out, Step::kTargetLookup, target_repo.status());
  target.repo = std::move(target_repo).value();
  out.target_repo_id = target.repo.ID;
  if (auto failed = openSide(registry, &target, {Step::kOpenTarget, Step::kTargetInfo})) {
    out.failure = std::move(failed);
    return out;
  }

  // One path for everything: the source file, the target file, the conflict
  // check and the stored path of the new record.
  if (base::TrimUnicodeSpace(record->Path).empty()) return base::stoppedAt(out, Step::kEmptyPath);
  return transfer(registry, journal, std::move(out), *record, source, target);
}

}  // namespace catalogue
