// What main hands the routes that work on repositories: the registry, the
// journal their operations record in, and the table of merge tasks. Built
// once before serving; every request shares it.
#pragma once

#include <memory>

#include "records/intent_journal.h"
#include "repository/registry.h"
#include "transfer/merge_tasks.h"
#include "web/context.h"
#include "web/router.h"

namespace handlers {

struct Services {
  std::shared_ptr<repository::Registry> registry;               // not null
  records::IntentJournal journal{nullptr};                      // none: nothing is recorded
  std::shared_ptr<transfer::repoMergeTaskManager> merge_tasks;  // not null
};

// The services over `registry` (not null) and `journal`, with a merge task
// table of their own that claims repositories in the registry's claims.
Services MakeServices(std::shared_ptr<repository::Registry> registry,
                      records::IntentJournal journal);

// A route's handler that works on repositories.
using ServedHandler = void (*)(web::Context&, const Services&);

// `handler` as a web handler: it holds one copy of `services`, made here,
// and hands each request that copy by reference.
web::Handler Served(ServedHandler handler, const Services& services);

}  // namespace handlers
