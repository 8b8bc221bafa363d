#include "handlers/request_helpers.h"

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "database/main_db.h"
#include "records/catalogue_queries.h"
#include "repository/registry_listing.h"

namespace handlers {

void logRequestStart(const web::Context& ctx, std::string_view op) {
  base::Log(std::string(op) + ": start method=" + ctx.Method() + " path=" + ctx.Path() +
            " remote=" + ctx.ClientIP());
}

bool mainDBReadyOrAnswer(web::Context& ctx) {
  base::StatusOr<std::shared_ptr<orm::DB>> db = database::MainDB();
  if (!db.ok()) ctx.JSONError(500, db.status().message());
  return db.ok();
}

std::optional<uint64_t> parseUnsignedID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

base::StatusOr<models::Repository> loadRepositoryByIDText(std::string_view id_text) {
  std::optional<uint64_t> id = parseUnsignedID(id_text);
  if (!id) return base::NotFoundError("record not found");
  return repository::FindRegistryRow(*id);
}

base::StatusOr<models::RepoISO> loadRepoISOByIDText(orm::Conn& repo_db, std::string_view id_text) {
  std::optional<uint64_t> id = parseUnsignedID(id_text);
  if (!id) return base::NotFoundError("record not found");
  return records::FindRecordByID(repo_db, *id);
}

void answerStepFailure(web::Context& ctx, std::string_view op, std::string_view stage,
                       const std::string& id, const base::Status& cause, int status,
                       const std::string& prefix) {
  base::Log(std::string(op) + ": " + std::string(stage) + " id=" + id +
            " error=" + cause.message());
  ctx.JSONError(status, prefix + cause.message());
}

void answerLookupFailure(web::Context& ctx, const base::Status& status, const LookupTexts& texts) {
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

std::optional<models::Repository> repositoryOrAnswer(web::Context& ctx, std::string_view id_text,
                                                     const LookupTexts& texts) {
  return valueOrAnswer(ctx, loadRepositoryByIDText(id_text), texts);
}

std::optional<models::Repository> repositoryOrAnswer(web::Context& ctx, uint64_t id,
                                                     const LookupTexts& texts) {
  return valueOrAnswer(ctx, loadRepositoryByIDText(std::to_string(id)), texts);
}

std::optional<models::RepoISO> recordOrAnswer(web::Context& ctx, orm::Conn& repo_db,
                                              std::string_view id_text, const LookupTexts& texts) {
  return valueOrAnswer(ctx, loadRepoISOByIDText(repo_db, id_text), texts);
}

std::optional<models::Repository> loadRepositoryOrAnswer(web::Context& ctx,
                                                         std::string_view param) {
  const std::string id = base::TrimASCIISpace(ctx.Param(param));
  if (id.empty()) {
    ctx.JSONError(400, "missing id");
    return std::nullopt;
  }
  return repositoryOrAnswer(ctx, id, {"repo not found", "db query failed: "});
}

std::optional<repository::RepoDatabase> openRepoDBOrAnswer(web::Context& ctx,
                                                           const models::Repository& repo,
                                                           repository::RepoDBOpening opening) {
  auto scoped = repository::openRepoScopedDB(repo, opening);
  if (!scoped.ok()) {
    ctx.JSONError(400, "prepare repo db failed: " + scoped.status().message());
    return std::nullopt;
  }
  return std::move(scoped).value();
}

}  // namespace handlers
