// The notice of the migration of the older single-list design into the
// basic repository, as the front end shows it once: its state lives in the
// flags of the basic repository's metadata row, and reading a pending notice
// consumes it, so that of two readers arriving together only one shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/step_outcome.h"
#include "repository/registry.h"

namespace repository {

struct LegacyNotice {
  bool show = false;  // this read consumed the pending notice
  bool migrated = false;
  int64_t migrated_count = 0;
  int64_t skipped_count = 0;
  std::string migrated_at;
  bool notice_shown = false;
  std::string notice_shown_at;
};

// Why a read stopped, in the order the steps run.
enum class LegacyNoticeStep {
  kBasicRepo,  // the basic repository could not be found (cause)
  kOpen,       // its database could not be opened (cause)
  kRead,       // the metadata row could not be read or the notice consumed (cause)
};

using LegacyNoticeFailure = base::StepFailure<LegacyNoticeStep>;

struct LegacyNoticeRead {
  std::optional<LegacyNoticeFailure> failure;
  LegacyNotice notice;
};

// Reads the notice. Once it has been shown (every call but one per
// installation) it is read without taking the database's write lock, so
// that readers do not queue on each other. While it is pending, or when
// that read failed in the database (a write of the metadata row's repair
// that found another writer's lock), it is read again and consumed in a
// write transaction. The errors of that read are "ensure repo_info failed:
// <cause>" and "save notice consumed flag failed: <cause>".
LegacyNoticeRead ReadLegacyMigrationNotice(Registry& registry);

}  // namespace repository
