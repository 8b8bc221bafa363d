#include "handlers/root_overlap.h"

#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "repository/repo_overlap.h"

namespace handlers {

void answerOverlap(web::Context& ctx, const repository::LocationRefusal& refused,
                   std::string_view op) {
  if (refused.step != repository::LocationStep::kOverlap) {
    return ctx.JSONError(500, "db query failed: " + refused.cause.message());
  }
  const repository::RootOverlap& found = refused.overlap;
  base::Log(std::string(op) + ": root overlaps repo id=" + std::to_string(found.id) + " relation=" +
            repository::rootRelationText(found.relation) + " root=" + base::Quote(found.root));
  ctx.JSONError(409, "repo root overlaps another repository");
}

}  // namespace handlers
