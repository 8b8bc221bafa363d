// The process entry: command line, main database, the start-up steps of the
// repository registry in their fixed order, then the HTTP server.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "database/db.h"
#include "fs/copy_temporary.h"
#include "handlers/services.h"
#include "main/flags.h"
#include "main/leak_check_on_term.h"
#include "main/routes.h"
#include "normalization/rulebook_provider.h"
#include "platform-api/library_logs.h"
#include "platform-api/registration.h"
#include "records/intent_journal.h"
#include "repository/basic_repository.h"
#include "repository/registry.h"
#include "repository/repo_bootstrap.h"
#include "settings/settings.h"
#include "startup/basic_hand_over.h"
#include "startup/copy_temporary_sweep.h"
#include "startup/duplicate_isos.h"
#include "startup/intent_recovery.h"
#include "startup/legacy_migration.h"
#include "startup/repo_binding_audit.h"
#include "web/server.h"

namespace {

// What the packages set up before anything else runs.
void InitPackages() {
  platform_api::DiscardLibraryLogs();
  base::Status registered = platform_api::CheckDefinitionsRegistered();
  if (!registered.ok()) base::Fatal(registered.message());
  normalization::InitRuleBookProvider();
}

// A failing start-up step is logged and the next one runs all the same.
// `failure_prefix` is the step's failure line up to the error text.
void RunStep(const char* failure_prefix, const base::Status& status) {
  if (!status.ok()) base::Log(std::string(failure_prefix) + status.message());
}

}  // namespace

int main(int argc, char** argv) {
  main_cli::CheckLeaksOnTerm();
  // A setting the service cannot read refuses the start before anything is
  // touched: serving on a guessed address or with a guessed switch is worse
  // than not serving.
  if (base::StatusOr<settings::Settings> read = settings::FromEnvironment(); !read.ok()) {
    std::fprintf(stderr, "%s\n", read.status().message().c_str());
    return 2;
  }
  InitPackages();

  const settings::Settings& config = settings::Get();
  std::vector<std::string> args(argv, argv + argc);
  main_cli::ParseResult parsed = main_cli::ParseCommandLine(args, config.DefaultDBPath());
  if (parsed.outcome != main_cli::ParseOutcome::kOk) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.outcome == main_cli::ParseOutcome::kHelp ? 0 : 2;
  }
  const std::string& db_path = parsed.options.db_path;

  std::shared_ptr<orm::DB> db = database::InitDB(db_path);
  // The registry of repositories, over the main database; the basic
  // repository's database lies beside the main one.
  const std::shared_ptr<repository::Registry> registry =
      std::make_shared<repository::Registry>(db, repository::BasicDBDirFor(db_path));

  RunStep("初始化基础仓库失败: ", repository::EnsureBasicRepository(*registry, db_path));
  RunStep("迁移旧版基础ISO数据失败: ", startup::MigrateLegacyBaseISOsOnce(*registry));
  RunStep("启动仓库绑定审计失败: ", startup::AuditRepositoryBindingsFromEnv(*registry));
  RunStep("启动仓库元信息同步失败: ", repository::BootstrapRepositories(*registry));
  RunStep("自动清理重复ISO记录失败: ", startup::DeleteDuplicateISOs(*db));
  // Operations a killed run left half done are finished or undone before
  // anything is served; their temporaries go with the sweep below.
  // The journal the operations record in from here on; none when its table
  // could not be made.
  const records::IntentJournal journal(startup::RecoverOperationIntents(*registry) ? db : nullptr);
  // So are the hand-overs of basic records to the repositories inside the
  // home root: no file keeps a record in each catalogue.
  startup::FinishBasicHandOvers(*registry);
  // Temporaries of copies that a killed run left behind, swept while serving.
  startup::StartStaleCopyTemporarySweep(db);

  const handlers::Services services = handlers::MakeServices(registry, journal);
  web::Server server;
  server.router().SetFallback(main_cli::NoRoute);
  main_cli::RegisterRoutes(server.router(), services);
  server.router().LogRoutes();

  base::Status served = server.Listen(config.listen_host, config.listen_port);
  // Serving only ends on failure (the port cannot be bound, for instance):
  // that is reported as such, never as success. The exit skips static
  // destructors, which would race the background workers still running.
  base::Fatal(served.ok() ? "server stopped" : served.message());
}
