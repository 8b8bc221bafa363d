// The answer shared by the registration of a repository and the change of
// its root when the place overlaps another registered repository's: a root
// that is another repository's root, lies inside it or around it (the basic
// repository excepted) would let two catalogues name one file.
#pragma once

#include <string_view>

#include "repository/repo_location.h"
#include "web/context.h"

namespace handlers {

// Answers a kOverlap refusal with 409 "repo root overlaps another
// repository" (logged as "<op>: root overlaps repo id=%d relation=%s
// root=%q"), a kOverlapQuery one with 500 "db query failed: <cause>".
void answerOverlap(web::Context& ctx, const repository::LocationRefusal& refused,
                   std::string_view op);

}  // namespace handlers
