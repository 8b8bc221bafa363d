/*
 * Builds the Services shared by the repository routes and adapts their handlers into plain web
 * handlers.
 */
#include "handlers/services.h"

#include <utility>

namespace handlers {

Services MakeServices(std::shared_ptr<repository::Registry> registry,
                      records::IntentJournal journal) {
  // Built before `registry` is moved into the result, because it reads the registry's claims.
  auto merge_tasks = std::make_shared<transfer::repoMergeTaskManager>(registry->Claims());
  return {.registry = std::move(registry),
          .journal = std::move(journal),
          .merge_tasks = std::move(merge_tasks)};
}

web::Handler Served(ServedHandler handler, const Services& services) {
  return [handler, services](web::Context& ctx) { handler(ctx, services); };
}

}  // namespace handlers
