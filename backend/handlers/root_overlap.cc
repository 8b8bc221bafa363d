#include "handlers/root_overlap.h"

#include <optional>
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "repository/repo_overlap.h"

namespace handlers {

bool refuseOverlappingRoot(web::Context& ctx, const models::Repository& candidate,
                           std::string_view op) {
  base::StatusOr<std::optional<repository::RootOverlap>> overlap =
      repository::findCandidateOverlap(candidate);
  if (!overlap.ok()) {
    ctx.JSONError(500, "db query failed: " + overlap.status().message());
    return true;
  }
  if (!*overlap) return false;
  const repository::RootOverlap& found = **overlap;
  base::LogEscaped(std::string(op) + ": root overlaps repo id=" + std::to_string(found.id) +
                   " relation=" + repository::rootRelationText(found.relation) +
                   " root=" + base::Quote(found.root));
  ctx.JSONError(409, "repo root overlaps another repository");
  return true;
}

}  // namespace handlers
