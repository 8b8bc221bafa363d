#include "main/routes.h"

#include "base/log.h"
#include "handlers/repo_info_handler.h"
#include "web/context.h"

namespace main_cli {
namespace {

enum class Twin { kNo, kYes };

// One registration, and with Twin::kYes a second one under "/api".
void Route(web::Router& router, const char* method, const std::string& path, Twin twin,
           web::Handler handler) {
  if (twin == Twin::kYes) router.Add(method, "/api" + path, handler);
  router.Add(method, path, std::move(handler));
}

}  // namespace

void NoRoute(web::Context& ctx) {
  base::Log(base::StrFormat("NoRoute matched: method=%s path=%s remote=%s", ctx.Method().c_str(),
                            ctx.RequestURL().c_str(), ctx.ClientIP().c_str()));
  ctx.JSONError(404, "not found");
}

void RegisterRoutes(web::Router& router) {
  Route(router, "GET", "/repos/:id/repo-info", Twin::kYes, handlers::GetRepoInfo);
}

}  // namespace main_cli
