#include "catalogue/repo_move.h"

#include <memory>
#include <string>
#include <utility>

#include "records/catalogue_lock.h"
#include "repository/registration_lock.h"
#include "repository/repo_claims.h"
#include "repository/repo_overlap.h"
#include "repository/repo_runtime_db.h"

namespace catalogue {
namespace {

// The database path of `repo` by the text of its row, as the catalogue lock
// of an operation on it is keyed; empty when the row names no place.
std::string lockKeyOf(repository::Registry& registry, const models::Repository& repo) {
  repository::RepoDBLocator locator(registry);
  std::shared_ptr<const repository::RepoDBPlace> place = locator.PlaceOf(repo);
  return place ? place->paths.db_path : std::string();
}

// The catalogue locks of the databases at both places (one when only one
// of them names a place, none when neither does).
records::CatalogueLock lockBothPlaces(repository::Registry& registry,
                                      const models::Repository& from,
                                      const models::Repository& to) {
  const std::string old_key = lockKeyOf(registry, from);
  const std::string new_key = lockKeyOf(registry, to);
  if (old_key.empty() && new_key.empty()) return {};
  if (old_key.empty() || new_key.empty()) {
    return records::CatalogueLock::Of(registry, old_key.empty() ? new_key : old_key);
  }
  return records::CatalogueLock::OfBoth(registry, old_key, new_key);
}

RepoMove stopped(RepoMoveFailure failure) {
  RepoMove out;
  out.failure = std::move(failure);
  return out;
}

}  // namespace

RepoMove MoveRepository(repository::Registry& registry, const models::Repository& row,
                        const models::Repository& candidate) {
  const std::optional<repository::RepoClaim> claim =
      repository::RepoClaim::Take(registry.Claims(), {row.ID});
  if (!claim) {
    return stopped({RepoMoveStep::kInMerge,
                    base::ConflictError("repository is part of a running merge transfer")});
  }
  const repository::RegistrationHold placement(registry.Registration());
  const records::CatalogueLock catalogues = lockBothPlaces(registry, row, candidate);
  if (std::optional<repository::LocationRefusal> refused =
          repository::checkRepoLocation(registry, candidate, repository::PlaceChange::kMove)) {
    return stopped({RepoMoveStep::kLocation, {}, {std::move(*refused), {}}});
  }
  // The new place gets the repository's database when it holds none yet.
  repository::Resynced resynced = repository::saveResyncReload(
      registry, candidate, repository::saveRegistryRow, repository::RepoDBOpening::kFirst);
  if (resynced.failure) return stopped({RepoMoveStep::kResync, {}, {{}, *resynced.failure}});
  RepoMove out;
  out.stored = std::move(resynced.stored);
  return out;
}

}  // namespace catalogue
