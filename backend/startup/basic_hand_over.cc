#include "startup/basic_hand_over.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "models/repository.h"
#include "normalization/basic_recorded.h"
#include "orm/db.h"
#include "records/catalogue_lock.h"
#include "repository/repo_runtime_db.h"

namespace startup {
namespace {

constexpr char kLogPrefix[] = "FinishBasicHandOvers: ";

// What one repository took over: its root and how many basic records left
// the basic catalogue for it.
struct HandedOver {
  std::string root;
  size_t records = 0;
};

// Hands the basic records below the root of `repo` over to it. A
// repository that is not at its place now (kNotFound "repo root not found":
// its folder, or its own database there, missing) takes nothing; its next
// index, once it is back, does.
base::StatusOr<HandedOver> handOverTo(repository::Registry& registry,
                                      const models::Repository& repo) {
  // The root is worked out from the registry row alone: an external
  // repository's database is never opened for this.
  base::StatusOr<repository::RepoDBPath> place = repository::resolveRepoDBPath(registry, repo);
  if (!place.ok() && place.status().IsNotFound()) return HandedOver{};
  if (!place.ok()) return place.status();
  HandedOver handed{place->root};
  ASSIGN_OR_RETURN(std::optional<repository::RepoDatabase> basic,
                   normalization::basicCatalogueAround(registry, repo, place->root));
  if (!basic) return handed;
  base::StatusOr<repository::RepoDatabase> repo_db =
      repository::openRepoScopedDBAt(registry, repo, *std::move(place));
  if (!repo_db.ok() && repo_db.status().IsNotFound()) return handed;
  if (!repo_db.ok()) return repo_db.status();
  const records::CatalogueLock lock =
      normalization::lockWithBasic(registry, repo_db->db_path, basic);
  RETURN_IF_ERROR(lock.CheckNotRetired(repo.ID));
  ASSIGN_OR_RETURN(std::unordered_set<std::string> recorded,
                   normalization::handOverBasicRecords(registry, *basic, *repo_db, nullptr));
  handed.records = recorded.size();
  return handed;
}

}  // namespace

void FinishBasicHandOvers(repository::Registry& registry) {
  orm::DB& main_db = registry.Main();
  base::StatusOr<std::vector<models::Repository>> repos =
      main_db.Find<models::Repository>("", {}, "id ASC");
  if (!repos.ok()) {
    base::Log(std::string(kLogPrefix) +
              "query repositories failed error=" + repos.status().message());
    return;
  }
  for (const models::Repository& repo : *repos) {
    const std::string id = std::to_string(repo.ID);
    base::StatusOr<HandedOver> handed = handOverTo(registry, repo);
    if (!handed.ok()) {
      base::Log(kLogPrefix + ("failed repo=" + id) + " error=" + handed.status().message());
    } else if (handed->records > 0) {
      base::Log(kLogPrefix + ("handed over repo=" + id) + " root=" + base::Quote(handed->root) +
                " records=" + std::to_string(handed->records));
    }
  }
}

}  // namespace startup
