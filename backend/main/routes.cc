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
namespace {

enum class Twin { kNo, kYes };

// One registration, and with Twin::kYes a second one under "/api". A heavy
// route's handler waits for a turn of heavy work (base/heavy_work.h): it
// runs on the share of the serving threads kept for such handlers.
void Route(web::Router& router, const char* method, const std::string& path, Twin twin,
           web::Handler handler, web::RouteLoad load = web::RouteLoad::kLight) {
  router.Add(method, path, handler, load);
  if (twin == Twin::kYes) router.Add(method, "/api" + path, std::move(handler), load);
}

using JournallingHandler = void (*)(web::Context&, const records::IntentJournal&);

// `handler` recording in (a copy of) `journal`.
web::Handler Journalled(JournallingHandler handler, const records::IntentJournal& journal) {
  return [handler, journal](web::Context& ctx) { handler(ctx, journal); };
}

}  // namespace

void NoRoute(web::Context& ctx) {
  base::Log(base::StrFormat("NoRoute matched: method=%s path=%s remote=%s", ctx.Method().c_str(),
                            ctx.RequestURL().c_str(), ctx.ClientIP().c_str()));
  ctx.JSONError(404, "not found");
}

// The table in its fixed order; the router lists the routes grouped by method.
void RegisterRoutes(web::Router& router, const records::IntentJournal& journal) {
  Route(router, "GET", "/userinfo", Twin::kNo, handlers::GetUserInfo);
  Route(router, "GET", "/isos", Twin::kNo, handlers::GetISOs);
  Route(router, "GET", "/isos/:id/file-status", Twin::kYes, handlers::CheckISOFileStatus);
  Route(router, "GET", "/rulebook/status", Twin::kYes, handlers::GetRuleBookStatus);
  Route(router, "GET", "/rulebooks", Twin::kYes, handlers::ListRuleBooks);
  Route(router, "GET", "/upgrade/migration-notice", Twin::kYes,
        handlers::GetLegacyBaseISOMigrationNotice);
  Route(router, "POST", "/addiso", Twin::kNo, Journalled(handlers::CreateISOs, journal));
  Route(router, "GET", "/open", Twin::kYes, Journalled(handlers::HandleOpen, journal));
  Route(router, "POST", "/open", Twin::kYes, Journalled(handlers::HandleOpen, journal));
  Route(router, "DELETE", "/delisos/:id", Twin::kNo, handlers::DeleteISO);
  Route(router, "GET", "/repos", Twin::kYes, handlers::GetRepos);
  Route(router, "POST", "/repos", Twin::kYes, Journalled(handlers::CreateRepo, journal));
  Route(router, "PUT", "/repos/:id", Twin::kYes, handlers::UpdateRepo);
  Route(router, "GET", "/repos/:id/path/external-devices", Twin::kYes,
        handlers::ListExternalRepoDevices);
  Route(router, "GET", "/repos/:id/path/options", Twin::kYes, handlers::ListRepoPathOptions);
  Route(router, "PUT", "/repos/:id/path", Twin::kYes, handlers::UpdateRepoPath);
  Route(router, "GET", "/repos/:id/storage-summary", Twin::kYes, handlers::GetRepoStorageSummary);
  Route(router, "GET", "/repos/:id/repo-info", Twin::kYes, handlers::GetRepoInfo);
  Route(router, "GET", "/repos/:id/rulebook/binding", Twin::kYes, handlers::GetRepoRuleBookBinding);
  Route(router, "PUT", "/repos/:id/rulebook/binding", Twin::kYes,
        handlers::UpdateRepoRuleBookBinding);
  Route(router, "GET", "/repos/:id/repoisos", Twin::kYes, handlers::GetRepoISOs);
  Route(router, "POST", "/repos/:id/repoisos", Twin::kYes,
        Journalled(handlers::CreateRepoISO, journal));
  Route(router, "POST", "/repos/:id/repoisos/:isoId/move", Twin::kYes,
        Journalled(handlers::MoveSingleRepoISO, journal));
  Route(router, "GET", "/repos/:id/repoisos/:isoId/download", Twin::kYes,
        handlers::DownloadRepoISO);
  Route(router, "DELETE", "/repos/:id/repoisos/:isoId", Twin::kYes,
        Journalled(handlers::DeleteRepoISO, journal));
  Route(router, "POST", "/repos/:id/repoisos/:isoId/manual-edit", Twin::kYes,
        Journalled(handlers::ManualEditRepoISO, journal));
  Route(router, "POST", "/repos/:id/repoisos/:isoId/refresh", Twin::kYes,
        Journalled(handlers::RefreshRepoISORecord, journal));
  Route(router, "POST", "/repos/:id/normalize", Twin::kYes,
        Journalled(handlers::ForceNormalizeRepo, journal), web::RouteLoad::kHeavy);
  Route(router, "POST", "/repos/:id/normalize/incremental", Twin::kYes,
        Journalled(handlers::ForceNormalizeRepoIncremental, journal), web::RouteLoad::kHeavy);
  Route(router, "POST", "/repos/merge-transfer", Twin::kYes,
        Journalled(handlers::RequestRepoMergeTransfer, journal));
  Route(router, "GET", "/repos/merge-transfer/tasks/:taskId", Twin::kYes,
        handlers::GetRepoMergeTask);
  Route(router, "DELETE", "/repos/:id", Twin::kYes, handlers::DeleteRepo);
  Route(router, "GET", "/debug/open-flow-logs", Twin::kYes, handlers::GetOpenFlowLogs);
  Route(router, "GET", "/files", Twin::kNo, handlers::FilesHandler, web::RouteLoad::kHeavy);
  Route(router, "POST", "/mount", Twin::kNo, handlers::MountHandler);
  Route(router, "GET", "/download", Twin::kYes, handlers::DownloadHandler);
  Route(router, "GET", "/debug/updateemptyid", Twin::kNo, handlers::UpdateEmptyID);
  Route(router, "POST", "/debug/updateemptyid", Twin::kNo, handlers::UpdateEmptyID);
  Route(router, "GET", "/queryalltags", Twin::kNo, handlers::QueryAllTags);
}

}  // namespace main_cli
