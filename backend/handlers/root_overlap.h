// The refusal shared by the registration of a repository and the change of
// its root: a root that is another registered repository's root, lies inside
// it or around it (the basic repository excepted) would let two catalogues
// name one file.
#pragma once

#include <string_view>

#include "models/repository.h"
#include "web/context.h"

namespace handlers {

// Answers and gives true when `candidate`'s root overlaps another
// repository's: 409 "repo root overlaps another repository" (logged as
// "<op>: root overlaps repo id=%d relation=%s root=%q"), or 500 "db query
// failed: <cause>" when the registry cannot be read. The caller holds
// repository::lockRegistryPlacement() until its row is stored.
bool refuseOverlappingRoot(web::Context& ctx, const models::Repository& candidate,
                           std::string_view op);

}  // namespace handlers
