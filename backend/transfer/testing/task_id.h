// Test helper of the merge task tests: what a task id looks like.
#pragma once

#include <string>

namespace transfer::testing {

// Whether `id` reads "merge-<digits>-<at least six digits>".
inline bool IsMergeTaskID(const std::string& id) {
  const size_t dash = id.rfind('-');
  if (id.rfind("merge-", 0) != 0 || dash == std::string::npos || dash <= 6) return false;
  const std::string nanos = id.substr(6, dash - 6);
  const std::string seq = id.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  return digits(nanos) && digits(seq) && seq.size() >= 6;
}

}  // namespace transfer::testing
