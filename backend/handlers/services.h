// What main hands the routes that work on repositories: the registry, the
// journal their operations record in, and the table of merge tasks. Built
// once before serving; every request shares it.
#pragma once

#include <memory>

#include "records/intent_journal.h"
#include "repository/registry.h"
#include "transfer/merge_tasks.h"

namespace handlers {

struct Services {
  std::shared_ptr<repository::Registry> registry;               // not null
  records::IntentJournal journal{nullptr};                      // none: nothing is recorded
  std::shared_ptr<transfer::repoMergeTaskManager> merge_tasks;  // not null
};

}  // namespace handlers
