/*
 * Keeps one process-wide load status behind a shared mutex: writers replace it wholesale, readers
 * copy it out, so no reader sees a record half written. Fields() lists the members in declaration
 * order for serialization.
 */
#include "normalization/rulebook_status.h"

#include "base/thread_annotations.h"
#include "normalization/rulebook_engine_cache.h"

namespace normalization {
namespace {

base::SharedMutex ruleBookStatusMu;
RuleBookLoadStatus defaultRuleBookLoadStatus DS_GUARDED_BY(ruleBookStatusMu);

}  // namespace

const std::vector<base::FieldDesc<RuleBookLoadStatus>>& RuleBookLoadStatus::Fields() {
  using S = RuleBookLoadStatus;
  // Built once on first call and shared by all later calls.
  static const std::vector<base::FieldDesc<S>> fields = {
      {"Source", "source", "source", &S::Source, {}},
      {"FilePath", "file_path", "file_path", &S::FilePath, {}},
      {"UsingFallback", "using_fallback", "using_fallback", &S::UsingFallback, {}},
      {"LastError", "last_error", "last_error", &S::LastError, {}},
      {"BookName", "book_name", "book_name", &S::BookName, {}},
      {"BookVersion", "book_version", "book_version", &S::BookVersion, {}},
      {"RuleCount", "rule_count", "rule_count", &S::RuleCount, {}},
      {"UpdatedAt", "updated_at", "updated_at", &S::UpdatedAt, {}},
  };
  return fields;
}

RuleBookLoadStatus GetDefaultRuleBookLoadStatus() {
  // Outside the lock: the first load writes the status itself.
  DefaultOSRelocationRuleEngine();
  // Shared lock, so status reads run concurrently; the copy is made while the lock is held.
  base::ReaderMutexLock lock(&ruleBookStatusMu);
  return defaultRuleBookLoadStatus;
}

void SetDefaultRuleBookLoadStatus(const RuleBookLoadStatus& status) {
  base::WriterMutexLock lock(&ruleBookStatusMu);
  // Whole assignment, so a LastError from an earlier fallback does not survive a later successful
  // load.
  defaultRuleBookLoadStatus = status;
}

}  // namespace normalization
