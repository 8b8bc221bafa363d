/*
 * Builds the service's route table. Route registers one handler, and with Twin::kYes a copy under
 * "/api", each with its load class; RegisterRoutes calls it once for each route in a fixed order.
 * Handlers that work on repositories are wrapped by Served together with the shared services; the
 * rest are registered as they are. NoRoute is the fallback handler that main installs for
 * unmatched requests.
 */
#include "main/routes.h"

#include "base/log.h"
#include "handlers/addiso.h"
#include "handlers/download_mount.h"
#include "handlers/files.h"
#include "handlers/legacy_isos.h"
#include "handlers/merge_transfer.h"
#include "handlers/open_flow_logs.h"
#include "handlers/repoisos.h"
#include "handlers/repoisos_manual_edit.h"
#include "handlers/repoisos_move.h"
#include "handlers/repoisos_refresh.h"
#include "handlers/repos.h"
#include "handlers/repos_normalize.h"
#include "handlers/repos_path.h"
#include "handlers/repos_repo_info.h"
#include "handlers/repos_storage_summary.h"
#include "handlers/rulebooks.h"
#include "handlers/upgrade_migration_notice.h"
#include "handlers/userinfo.h"
#include "web/context.h"

namespace main_cli {

using handlers::Served;

namespace {

// Whether a route also gets a second registration under "/api".
enum class Twin { kNo, kYes };

// One registration, and with Twin::kYes a second one under "/api". A heavy
// route's handler waits for a turn of heavy work (base/heavy_work.h): it
// runs on the share of the serving threads kept for such handlers.
void Route(web::Router& router, const char* method, const std::string& path, Twin twin,
           web::Handler handler, web::RouteLoad load = web::RouteLoad::kLight) {
  // The first registration is passed a copy; the handler may be moved only into the second, or the
  // first would receive an emptied handler.
  router.Add(method, path, handler, load);
  // The twin path is "/api" put in front of the same path: "/repos/:id" also answers as
  // "/api/repos/:id".
  if (twin == Twin::kYes) router.Add(method, "/api" + path, std::move(handler), load);
}

}  // namespace

void NoRoute(web::Context& ctx) {
  // Method, full request URL and client address are logged, so requests to unknown paths can be
  // traced.
  base::Log(base::StrFormat("NoRoute matched: method=%s path=%s remote=%s", ctx.Method().c_str(),
                            ctx.RequestURL().c_str(), ctx.ClientIP().c_str()));
  ctx.JSONError(404, "not found");
}

// The table in its fixed order; the router lists the routes grouped by method.
void RegisterRoutes(web::Router& router, const handlers::Services& services) {
  // Handlers that take no services, such as this one, are registered as plain functions without
  // Served.
  Route(router, "GET", "/userinfo", Twin::kNo, handlers::GetUserInfo);
  // Twin::kNo: these routes answer only at their unprefixed path.
  Route(router, "GET", "/isos", Twin::kNo, Served(handlers::GetISOs, services));
  Route(router, "GET", "/isos/:id/file-status", Twin::kYes,
        Served(handlers::CheckISOFileStatus, services));
  Route(router, "GET", "/rulebook/status", Twin::kYes, handlers::GetRuleBookStatus);
  Route(router, "GET", "/rulebooks", Twin::kYes, handlers::ListRuleBooks);
  Route(router, "GET", "/upgrade/migration-notice", Twin::kYes,
        Served(handlers::GetLegacyBaseISOMigrationNotice, services));
  Route(router, "POST", "/addiso", Twin::kNo, Served(handlers::CreateISOs, services));
  // The same handler serves both GET and POST on "/open", each with its "/api" twin.
  Route(router, "GET", "/open", Twin::kYes, Served(handlers::HandleOpen, services));
  Route(router, "POST", "/open", Twin::kYes, Served(handlers::HandleOpen, services));
  Route(router, "DELETE", "/delisos/:id", Twin::kNo, Served(handlers::DeleteISO, services));
  Route(router, "GET", "/repos", Twin::kYes, Served(handlers::GetRepos, services));
  Route(router, "POST", "/repos", Twin::kYes, Served(handlers::CreateRepo, services));
  Route(router, "PUT", "/repos/:id", Twin::kYes, Served(handlers::UpdateRepo, services));
  Route(router, "GET", "/repos/:id/path/external-devices", Twin::kYes,
        Served(handlers::ListExternalRepoDevices, services));
  Route(router, "GET", "/repos/:id/path/options", Twin::kYes,
        Served(handlers::ListRepoPathOptions, services));
  Route(router, "PUT", "/repos/:id/path", Twin::kYes, Served(handlers::UpdateRepoPath, services));
  Route(router, "GET", "/repos/:id/storage-summary", Twin::kYes,
        Served(handlers::GetRepoStorageSummary, services));
  Route(router, "GET", "/repos/:id/repo-info", Twin::kYes, Served(handlers::GetRepoInfo, services));
  Route(router, "GET", "/repos/:id/rulebook/binding", Twin::kYes,
        Served(handlers::GetRepoRuleBookBinding, services));
  Route(router, "PUT", "/repos/:id/rulebook/binding", Twin::kYes,
        Served(handlers::UpdateRepoRuleBookBinding, services));
  Route(router, "GET", "/repos/:id/repoisos", Twin::kYes, Served(handlers::GetRepoISOs, services));
  Route(router, "POST", "/repos/:id/repoisos", Twin::kYes,
        Served(handlers::CreateRepoISO, services));
  Route(router, "POST", "/repos/:id/repoisos/:isoId/move", Twin::kYes,
        Served(handlers::MoveSingleRepoISO, services));
  Route(router, "GET", "/repos/:id/repoisos/:isoId/download", Twin::kYes,
        Served(handlers::DownloadRepoISO, services));
  Route(router, "DELETE", "/repos/:id/repoisos/:isoId", Twin::kYes,
        Served(handlers::DeleteRepoISO, services));
  Route(router, "POST", "/repos/:id/repoisos/:isoId/manual-edit", Twin::kYes,
        Served(handlers::ManualEditRepoISO, services));
  Route(router, "POST", "/repos/:id/repoisos/:isoId/refresh", Twin::kYes,
        Served(handlers::RefreshRepoISORecord, services));
  // The two normalization routes and "/files" are the heavy ones; all other routes use the default
  // light load.
  Route(router, "POST", "/repos/:id/normalize", Twin::kYes,
        Served(handlers::ForceNormalizeRepo, services), web::RouteLoad::kHeavy);
  Route(router, "POST", "/repos/:id/normalize/incremental", Twin::kYes,
        Served(handlers::ForceNormalizeRepoIncremental, services), web::RouteLoad::kHeavy);
  Route(router, "POST", "/repos/merge-transfer", Twin::kYes,
        Served(handlers::RequestRepoMergeTransfer, services));
  Route(router, "GET", "/repos/merge-transfer/tasks/:taskId", Twin::kYes,
        Served(handlers::GetRepoMergeTask, services));
  Route(router, "DELETE", "/repos/:id", Twin::kYes, Served(handlers::DeleteRepo, services));
  Route(router, "GET", "/debug/open-flow-logs", Twin::kYes, handlers::GetOpenFlowLogs);
  // Heavy and unprefixed, and the handler works without the services.
  Route(router, "GET", "/files", Twin::kNo, handlers::FilesHandler, web::RouteLoad::kHeavy);
  Route(router, "POST", "/mount", Twin::kNo, Served(handlers::MountHandler, services));
  Route(router, "GET", "/download", Twin::kYes, handlers::DownloadHandler);
  // Both GET and POST reach UpdateEmptyID, and only without the "/api" prefix.
  Route(router, "GET", "/debug/updateemptyid", Twin::kNo,
        Served(handlers::UpdateEmptyID, services));
  Route(router, "POST", "/debug/updateemptyid", Twin::kNo,
        Served(handlers::UpdateEmptyID, services));
  // The last route registered; the router groups the routes by method when it logs them.
  Route(router, "GET", "/queryalltags", Twin::kNo, Served(handlers::QueryAllTags, services));
}

}  // namespace main_cli
