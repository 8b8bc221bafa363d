/*
 * Runs the opening steps of repository endpoints so that each step either gives a value or has
 * already written the JSON error. loadRepositoryOrAnswer trims the route parameter and refuses an
 * empty one. Otherwise repositoryOrAnswer runs the catalogue lookup through valueOrAnswer, and a
 * failed lookup goes to answerLookupFailure, which picks 404 or 500. A caller that gets nullopt
 * has nothing left to answer.
 */
#include "handlers/request_helpers.h"

#include "base/log.h"
#include "base/strings.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kMissingID[] = "missing id";
constexpr char kRepoNotFound[] = "repo not found";
// Ends in ": " because the cause message is appended directly after it.
constexpr char kDBQueryFailed[] = "db query failed: ";
}  // namespace answers
}  // namespace

void logRequestStart(const web::Context& ctx, std::string_view op) {
  base::Log(std::string(op) + ": start method=" + ctx.Method() + " path=" + ctx.Path() +
            " remote=" + ctx.ClientIP());
}

void answerStepFailure(web::Context& ctx, std::string_view op, std::string_view stage,
                       const std::string& id, const base::Status& cause, int status,
                       const std::string& prefix) {
  base::Log(std::string(op) + ": " + std::string(stage) + " id=" + id +
            " error=" + cause.message());
  ctx.JSONError(status, prefix + cause.message());
}

void answerLookupFailure(web::Context& ctx, const base::Status& status, const LookupTexts& texts) {
  // Only a not-found status gets 404; every other failure becomes 500 with the failure prefix and
  // cause.
  if (status.IsNotFound()) {
    if (!texts.not_found_log.empty()) base::Log(texts.not_found_log);
    ctx.JSONError(404, texts.not_found);
  } else {
    if (!texts.failure_log.empty()) base::Log(texts.failure_log + " error=" + status.message());
    ctx.JSONError(500, texts.failure_prefix + status.message());
  }
}

namespace {

// The value of a lookup, or nullopt after answering its failure.
template <typename T>
std::optional<T> valueOrAnswer(web::Context& ctx, base::StatusOr<T> found,
                               const LookupTexts& texts) {
  if (!found.ok()) {
    answerLookupFailure(ctx, found.status(), texts);
    return std::nullopt;
  }
  return std::move(found).value();
}

}  // namespace

std::optional<models::Repository> repositoryOrAnswer(web::Context& ctx, const Services& services,
                                                     std::string_view id_text,
                                                     const LookupTexts& texts) {
  return valueOrAnswer(ctx, catalogue::FindRepositoryByIDText(*services.registry, id_text), texts);
}

std::optional<models::Repository> repositoryOrAnswer(web::Context& ctx, const Services& services,
                                                     uint64_t id, const LookupTexts& texts) {
  // The number becomes its decimal text (42 becomes "42") and goes through the same text lookup,
  // so both overloads answer failures alike.
  return valueOrAnswer(
      ctx, catalogue::FindRepositoryByIDText(*services.registry, std::to_string(id)), texts);
}

std::optional<models::Repository> loadRepositoryOrAnswer(web::Context& ctx,
                                                         const Services& services,
                                                         std::string_view param) {
  // Surrounding ASCII spaces are dropped first, so a parameter of only spaces counts as missing
  // and gets 400.
  const std::string id = base::TrimASCIISpace(ctx.Param(param));
  if (id.empty()) {
    ctx.JSONError(400, answers::kMissingID);
    return std::nullopt;
  }
  // Only the two answer texts are given, so both log texts stay empty and a failed lookup writes
  // no log line.
  return repositoryOrAnswer(ctx, services, id, {answers::kRepoNotFound, answers::kDBQueryFailed});
}

}  // namespace handlers
