#include "handlers/request_helpers.h"

#include "base/path.h"
#include "database/main_db.h"
#include "repository/trim_space.h"

namespace handlers {

std::string trimSpace(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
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
  const auto& db = database::MainDB();
  if (!db) return base::InternalError("main database not set");
  return db->FindByKey<models::Repository>(*id);
}

base::StatusOr<models::RepoISO> loadRepoISOByIDText(orm::Conn& repo_db, std::string_view id_text) {
  std::optional<uint64_t> id = parseUnsignedID(id_text);
  if (!id) return base::NotFoundError("record not found");
  return repo_db.FindByKey<models::RepoISO>(*id);
}

std::string currentRepoISOName(const models::RepoISO& record) {
  std::string name = repository::trimSpace(record.FileName);
  if (!name.empty()) return name;
  return repository::trimSpace(base::Base(record.Path));
}

void answerLookupFailure(web::Context& ctx, const base::Status& status,
                         std::string_view not_found_text, std::string_view failure_prefix) {
  if (status.IsNotFound()) {
    ctx.JSONError(404, not_found_text);
  } else {
    ctx.JSONError(500, std::string(failure_prefix) + status.message());
  }
}

std::optional<models::Repository> loadRepositoryOrAnswer(web::Context& ctx,
                                                         std::string_view param) {
  const std::string id = trimSpace(ctx.Param(param));
  if (id.empty()) {
    ctx.JSONError(400, "missing id");
    return std::nullopt;
  }
  auto repo = loadRepositoryByIDText(id);
  if (!repo.ok()) {
    answerLookupFailure(ctx, repo.status(), "repo not found", "db query failed: ");
    return std::nullopt;
  }
  return std::move(repo).value();
}

std::optional<repository::RepoScopedDB> openRepoDBOrAnswer(web::Context& ctx,
                                                           const models::Repository& repo) {
  auto scoped = repository::openRepoScopedDB(repo);
  if (!scoped.ok()) {
    ctx.JSONError(400, "prepare repo db failed: " + scoped.status().message());
    return std::nullopt;
  }
  return std::move(scoped).value();
}

}  // namespace handlers
