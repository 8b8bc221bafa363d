#include "handlers/addiso.h"

#include <optional>

#include "base/format.h"
#include "database/main_db.h"
#include "handlers/open_flow_logs.h"
#include "handlers/repoiso_placement.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "repository/basic_repository.h"
#include "repository/repo_runtime_db.h"
#include "repository/source_path.h"

namespace handlers {
namespace {

constexpr char kLegacyOutsideRootError[] = "path required and must be under internal root";

}  // namespace

void CreateRepoISO(web::Context& ctx) {
  std::optional<models::Repository> repo = loadRepositoryOrAnswer(ctx);
  if (!repo) return;
  std::optional<repository::RepoScopedDB> scoped = openRepoDBOrAnswer(ctx, *repo);
  if (!scoped) return;

  createRepoISORequest req;
  if (!json::DecodeBody(ctx.Body(), &req).ok()) return ctx.JSONError(400, "invalid request");
  auto source = repository::resolveInternalSourcePath(req.Path);
  if (!source.ok()) return ctx.JSONError(400, "path required");

  const PlacementTexts texts{"repo iso already exists", "path required", /*open_flow=*/false};
  std::optional<PlacedRepoISO> placed =
      placeRepoISOOrAnswer(ctx, repo->ID, *scoped, *source, texts);
  if (!placed) return;
  ctx.JSON(201, json::Map({{"message", "repo iso added"},
                           {"repo_id", repo->ID},
                           {"source", source->rel},
                           {"copied", placed->copied},
                           {"repo_iso", json::ToJson(placed->record)}}));
}

void CreateISOs(web::Context& ctx) {
  const bool flow = isOpenFlow(ctx);
  if (flow) {
    openFlowLogf("CreateISOs start full_path=%s url=%s", base::Quote(ctx.Path()).c_str(),
                 base::Quote(ctx.RequestURL()).c_str());
  }
  const std::string input = parseAddISOPath(ctx);
  if (input.empty()) {
    if (flow) openFlowLogf("reject missing input path");
    return ctx.JSONError(400, "path required");
  }
  if (flow) openFlowLogf("parsed input path=%s", base::Quote(input).c_str());

  base::StatusOr<models::Repository> repo = loadBasicRepository();
  if (!repo.ok()) {
    if (flow) openFlowLogf("load basic repository failed: %s", repo.status().message().c_str());
    return ctx.JSONError(500, "query basic repository failed: " + repo.status().message());
  }
  if (flow) {
    openFlowLogf("basic repo resolved id=%llu name=%s", static_cast<unsigned long long>(repo->ID),
                 base::Quote(repo->Name).c_str());
  }
  auto scoped = repository::openRepoScopedDB(*repo);
  if (!scoped.ok()) {
    if (flow) openFlowLogf("open scoped repo db failed: %s", scoped.status().message().c_str());
    return ctx.JSONError(400, "prepare basic repo db failed: " + scoped.status().message());
  }
  auto source = repository::resolveInternalSourcePath(input);
  if (!source.ok()) {
    if (flow) {
      openFlowLogf("resolve internal source failed input=%s err=%s", base::Quote(input).c_str(),
                   source.status().message().c_str());
    }
    return ctx.JSONError(400, kLegacyOutsideRootError);
  }
  if (flow) {
    openFlowLogf("source resolved rel=%s abs=%s", base::Quote(source->rel).c_str(),
                 base::Quote(source->abs).c_str());
  }

  const PlacementTexts texts{"ISO文件已存在", kLegacyOutsideRootError, flow};
  std::optional<PlacedRepoISO> placed =
      placeRepoISOOrAnswer(ctx, repo->ID, *scoped, *source, texts);
  if (!placed) return;
  const models::RepoISO& record = placed->record;
  if (flow) {
    openFlowLogf("success repo_id=%llu iso_id=%llu rel=%s copied=%s",
                 static_cast<unsigned long long>(repo->ID),
                 static_cast<unsigned long long>(record.ID), base::Quote(record.Path).c_str(),
                 base::FormatBool(placed->copied));
  }
  ctx.JSON(201, json::Map({{"id", record.ID},
                           {"filename", record.FileName},
                           {"path", record.Path},
                           {"mountpath", ""},
                           {"md5", ""},
                           {"tags", record.Tags},
                           {"ismounted", false},
                           {"repo_id", repo->ID},
                           {"source", source->rel},
                           {"copied", placed->copied}}));
}

std::string parseAddISOPath(const web::Context& ctx) {
  legacyAddISORequest req;
  if (json::DecodeBody(ctx.Body(), &req).ok()) {
    std::string path = trimSpace(req.Path);
    if (!path.empty()) return path;
  }
  for (const char* key : {"file", "path"}) {
    std::string value = trimSpace(ctx.Query(key));
    if (!value.empty()) return value;
  }
  return std::string();
}

base::StatusOr<models::Repository> loadBasicRepository() {
  const auto& db = database::MainDB();
  if (!db) return base::InternalError("database is not initialized");
  return repository::findBasicRepository(*db);
}

}  // namespace handlers
