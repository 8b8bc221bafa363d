#include "repository/repo_location.h"

#include <string>
#include <utility>

#include "base/strings.h"
#include "models/repo_info.h"
#include "orm/db.h"
#include "orm/tx.h"
#include "repository/repo_bootstrap.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"

namespace repository {
namespace {

std::optional<LocationRefusal> refuse(LocationStep step, base::Status cause) {
  return LocationRefusal{step, std::move(cause), {}};
}

// What BootstrapSingleRepository will meet at the place, found out before
// the registry row is saved. The metadata row is ensured inside a
// transaction that is rolled back, so a refused place keeps its own
// repository's row as it was; only openRepoScopedDB's empty database file
// and tables may stay, as the bootstrap would leave them. Errors carry the
// bootstrap's texts.
base::Status checkUsablePlace(Registry& registry, const models::Repository& candidate) {
  base::StatusOr<RepoDatabase> scoped =
      openRepoScopedDB(registry, candidate, RepoDBOpening::kFirst);
  if (!scoped.ok()) return scoped.status().Wrap("open repo db failed");
  const std::string ensure_stage = "ensure repo_info failed for db=" + scoped->db_path;
  base::StatusOr<orm::Tx> tx = scoped->db->Begin();
  if (!tx.ok()) return tx.status().Wrap(ensure_stage);
  base::StatusOr<models::RepoInfo> info = EnsureRepoInfoFromRepository(*tx, candidate);
  const base::Status rolled_back = tx->Rollback();
  if (!info.ok()) return info.status().Wrap(ensure_stage);
  if (!rolled_back.ok()) return rolled_back.Wrap(ensure_stage);
  return DetectRepositoryBindingConflict(registry.Main(), candidate, *info);
}

bool asksBasicRoot(const models::Repository& candidate, PlaceChange change) {
  return candidate.Basic && change != PlaceChange::kKeepFlags;
}

bool asksNoOverlap(PlaceChange change) {
  return change == PlaceChange::kRegister || change == PlaceChange::kMove;
}

}  // namespace

PlaceChange flagChangeOf(const models::Repository& row, bool next_basic) {
  if (next_basic == row.Basic) return PlaceChange::kKeepFlags;
  return next_basic ? PlaceChange::kBecomeBasic : PlaceChange::kLeaveBasic;
}

std::optional<LocationRefusal> checkRepoLocation(Registry& registry,
                                                 const models::Repository& candidate,
                                                 PlaceChange change) {
  if (change == PlaceChange::kLeaveBasic && !base::TrimUnicodeSpace(candidate.RootPath).empty()) {
    return refuse(LocationStep::kBasicRoot,
                  base::InvalidError("cannot clear the basic flag of the basic repository"));
  }
  if (asksBasicRoot(candidate, change)) {
    base::StatusOr<std::string> root = resolveBasicRepoRootAbs(candidate.RootPath);
    if (!root.ok()) return refuse(LocationStep::kBasicRoot, root.status());
  }
  if (asksNoOverlap(change)) {
    base::StatusOr<std::optional<RootOverlap>> overlap = findCandidateOverlap(registry, candidate);
    if (!overlap.ok()) return refuse(LocationStep::kOverlapQuery, overlap.status());
    if (*overlap) return LocationRefusal{LocationStep::kOverlap, {}, **overlap};
  }
  if (change == PlaceChange::kMove) {
    base::Status usable = checkUsablePlace(registry, candidate);
    if (!usable.ok()) return refuse(LocationStep::kUnusable, usable);
  }
  return std::nullopt;
}

}  // namespace repository
