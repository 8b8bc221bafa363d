// Which registered repositories are taken by a change that must not meet
// another one on them: a running merge transfer (as source or as target,
// from the moment its task is made until it ends) or a change of the
// repository's place (PUT /repos/:id/path, from its check to its reload).
// Keyed by repository id, not by a database path: a repository keeps its
// claim when the place its row names changes.
//
// A claim is only ever tried, never waited for, so it takes part in no lock
// order: its mutex is a leaf, held for a few set operations.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace repository {

// A table of claimed repository ids.
class RepoClaims {
 public:
  RepoClaims() = default;
  RepoClaims(const RepoClaims&) = delete;
  RepoClaims& operator=(const RepoClaims&) = delete;

  // Claims every id in `ids`, or none of them (false) when one is claimed
  // already.
  bool TryClaim(const std::vector<uint64_t>& ids);
  // Gives the ids back; ids not claimed are passed over.
  void Release(const std::vector<uint64_t>& ids);
  bool Claimed(uint64_t id) const;

 private:
  mutable base::Mutex mu_;
  std::set<uint64_t> claimed_ DS_GUARDED_BY(mu_);
};

// Ids held in a table, given back when it goes.
class [[nodiscard]] RepoClaim {
 public:
  // The claim of every id in `ids` in `table`; nullopt when one of them is
  // claimed already.
  static std::optional<RepoClaim> Take(RepoClaims& table, std::initializer_list<uint64_t> ids);

  RepoClaim(RepoClaim&& other) noexcept;
  RepoClaim& operator=(RepoClaim&& other) noexcept;
  RepoClaim(const RepoClaim&) = delete;
  RepoClaim& operator=(const RepoClaim&) = delete;
  ~RepoClaim();

 private:
  RepoClaim(RepoClaims* table, std::vector<uint64_t> ids) : table_(table), ids_(std::move(ids)) {}
  RepoClaims* table_ = nullptr;  // null once moved from
  std::vector<uint64_t> ids_;
};

}  // namespace repository
