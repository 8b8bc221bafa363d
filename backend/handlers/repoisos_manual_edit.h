// Manual edit of one catalogue record (catalogue/manual_edit.h): the user
// classifies it as an operating-system image, an entertainment image or
// neither, and keeps or replaces its file name.
#pragma once

#include "handlers/services.h"
#include "web/context.h"

namespace handlers {

// POST /repos/:id/repoisos/:isoId/manual-edit (and the "/api" twin). Answers
// in this order: 400 "missing id or isoId"; 404 "repo not found" / 500 "db
// query failed: "; 400 "prepare repo db failed: "; 500 "load repo info
// failed: "; 404 "repo iso record not found" / 500 "query repo iso failed: ";
// 400 "invalid request"; 400 with a normalization message; 400 "invalid
// source path: "; 400 "source file not found"; 400 with the name decision's
// message; then the branch's own answers; 200 "manual edit applied".
void ManualEditRepoISO(web::Context& ctx, const Services& services);

}  // namespace handlers
