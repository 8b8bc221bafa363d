// The steps most repository endpoints begin with, written once: take the
// ":id" segment and load the registry row. Each "...OrAnswer" helper answers
// the error itself, in the texts the route passes (LookupTexts) or the
// endpoints' usual ones, and returns nullopt, so a handler reads as the list
// of its own steps:
//
//   auto repo = loadRepositoryOrAnswer(ctx, services);
//   if (!repo) return;
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "catalogue/id_lookup.h"
#include "handlers/services.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "web/context.h"

namespace handlers {

// The first log line of a request, "<op>: start method=<method> path=<path>
// remote=<client address>", written with base::Log.
void logRequestStart(const web::Context& ctx, std::string_view op);

// An unsigned decimal primary key (catalogue/id_lookup.h).
using catalogue::parseUnsignedID;

// The answer of a service step that failed: logs "<op>: <stage> id=<id>
// error=<cause>" (base::Log) and answers `status` with
// {"error": prefix + cause}.
void answerStepFailure(web::Context& ctx, std::string_view op, std::string_view stage,
                       const std::string& id, const base::Status& cause, int status,
                       const std::string& prefix);

// How a route answers a lookup that failed, in its own words.
struct LookupTexts {
  std::string not_found;       // 404 {"error": not_found} when nothing was found
  std::string failure_prefix;  // else 500 {"error": failure_prefix + cause}
  // Log lines written before the answer (base::Log: they hold the
  // request's id text), each when not empty: `not_found_log` as it is;
  // `failure_log` followed by " error=<cause>".
  std::string not_found_log = {};
  std::string failure_log = {};
};

// Answers a lookup that failed with `status` as `texts` say.
void answerLookupFailure(web::Context& ctx, const base::Status& status, const LookupTexts& texts);

// The registry row named by `id_text` (catalogue::FindRepositoryByIDText); answers a
// failure as `texts` say and gives nullopt.
std::optional<models::Repository> repositoryOrAnswer(web::Context& ctx, const Services& services,
                                                     std::string_view id_text,
                                                     const LookupTexts& texts);

// The registry row whose id is `id`; answers a failure as `texts` say and
// gives nullopt.
std::optional<models::Repository> repositoryOrAnswer(web::Context& ctx, const Services& services,
                                                     uint64_t id, const LookupTexts& texts);

// ctx.Param(param) trimmed; empty: 400 "missing id". No row: 404 "repo not
// found". Another failure: 500 "db query failed: " and the cause.
std::optional<models::Repository> loadRepositoryOrAnswer(web::Context& ctx,
                                                         const Services& services,
                                                         std::string_view param = "id");

}  // namespace handlers
