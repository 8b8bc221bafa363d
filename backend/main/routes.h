// The route table of the service: every registration, with the "/api" twins.
#pragma once

#include "records/intent_journal.h"
#include "web/router.h"

namespace main_cli {

// Registers every route of the service on the router; the handlers that
// journal record in `journal`.
void RegisterRoutes(web::Router& router, const records::IntentJournal& journal);

// The handler for requests that match no route: logs "NoRoute matched:
// method=%s path=%s remote=%s" and answers 404 {"error": "not found"}.
void NoRoute(web::Context& ctx);

}  // namespace main_cli
