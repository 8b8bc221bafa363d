/*
 * Answers a refused repository location. A refusal at any step but the overlap check becomes a 500
 * carrying the cause. An overlap is logged with the other repository's id, relation and quoted
 * root, then answered 409.
 */
#include "handlers/root_overlap.h"

#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "repository/repo_overlap.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kDBQueryFailed[] = "db query failed: ";
constexpr char kOverlap[] = "repo root overlaps another repository";
}  // namespace answers
}  // namespace

void answerOverlap(web::Context& ctx, const repository::LocationRefusal& refused,
                   std::string_view op) {
  // Every other step is answered as a database failure, with the cause message after the prefix.
  if (refused.step != repository::LocationStep::kOverlap) {
    return ctx.JSONError(500, answers::kDBQueryFailed + refused.cause.message());
  }
  const repository::RootOverlap& found = refused.overlap;
  base::Log(std::string(op) + ": root overlaps repo id=" + std::to_string(found.id) + " relation=" +
            repository::rootRelationText(found.relation) + " root=" + base::Quote(found.root));
  ctx.JSONError(409, answers::kOverlap);
}

}  // namespace handlers
