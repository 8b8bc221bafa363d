// The outcome of the most recent rule engine load, for any book and any
// repository, as the status endpoint reports it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/time.h"

namespace normalization {

struct RuleBookLoadStatus {
  std::string Source;          // "file" after a successful load, "embedded" after a fallback
  std::string FilePath;        // the file read, or the path tried (empty for an invalid spec)
  bool UsingFallback = false;  // the noop book is in use instead
  std::string LastError;       // why the fallback was taken; empty on success
  std::string BookName;        // the "name" inside the file, or "noop"
  std::string BookVersion;     // the "version" inside the file, or "v1"
  int64_t RuleCount = 0;       // rules in the file, 0 after a fallback
  base::Time UpdatedAt;        // time of the load

  // JSON keys "source", "file_path", "using_fallback", "last_error",
  // "book_name", "book_version", "rule_count", "updated_at", in this order.
  static const std::vector<base::FieldDesc<RuleBookLoadStatus>>& Fields();
};

// A copy of the last load status, taken under the read lock of
// ruleBookStatusMu. The default engine is loaded first when that has not
// happened yet, so the status is always set.
RuleBookLoadStatus GetDefaultRuleBookLoadStatus();

// Replaces the whole status under the write lock of ruleBookStatusMu.
void SetDefaultRuleBookLoadStatus(const RuleBookLoadStatus& status);

}  // namespace normalization
