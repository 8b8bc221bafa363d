#include "repository/registry_memo.h"

#include <string>
#include <utility>

#include "repository/repo_state_cache.h"

namespace repository {

base::StatusOr<RegistryRows> ListRegistryRows(RepoStateCache& cache, orm::Conn& main_db,
                                              std::string_view order) {
  std::optional<MainDBFile> before = ExamineMainDBFile(cache, main_db);
  if (before) {
    if (std::shared_ptr<const std::vector<models::Repository>> rows =
            cache.FindRegistryRows(*before, order)) {
      return RegistryRows{std::move(rows), std::move(before)};
    }
  }

  base::StatusOr<std::vector<models::Repository>> found =
      main_db.Find<models::Repository>("", {}, order);
  if (!found.ok()) return found.status();
  RegistryRows out;
  out.rows = std::make_shared<const std::vector<models::Repository>>(std::move(found).value());
  // The state after the query is the one the rest of the listing checks
  // against, as it was before the rows had a memo.
  out.main = ExamineMainDBFile(cache, main_db);
  if (before && out.main && before->path == out.main->path && before->state == out.main->state) {
    cache.RememberRegistryRows(*before, order, out.rows);
  }
  return out;
}

}  // namespace repository
