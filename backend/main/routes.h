// The route table of the service: every registration, with the "/api" twins.
#pragma once

#include "handlers/services.h"
#include "web/router.h"

namespace main_cli {

// Registers every route of the service on the router; the handlers that
// work on repositories are handed `services`.
void RegisterRoutes(web::Router& router, const handlers::Services& services);

// The handler for requests that match no route: logs "NoRoute matched:
// method=%s path=%s remote=%s" and answers 404 {"error": "not found"}.
void NoRoute(web::Context& ctx);

}  // namespace main_cli
