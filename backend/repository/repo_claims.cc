/*
 * Keeps a mutex-guarded set of claimed repository ids. RepoClaim takes a group of ids all at once
 * through TryClaim and gives them back through Release when it is destroyed or assigned over. A
 * moved-from claim has a null table and releases nothing.
 */
#include "repository/repo_claims.h"

#include <utility>

namespace repository {

bool RepoClaims::TryClaim(const std::vector<uint64_t>& ids) {
  base::MutexLock guard(&mu_);
  // Every id is checked before any is inserted, so a refused claim leaves the set unchanged.
  for (uint64_t id : ids) {
    if (claimed_.count(id) > 0) return false;
  }
  claimed_.insert(ids.begin(), ids.end());
  return true;
}

void RepoClaims::Release(const std::vector<uint64_t>& ids) {
  base::MutexLock guard(&mu_);
  for (uint64_t id : ids) claimed_.erase(id);
}

bool RepoClaims::Claimed(uint64_t id) const {
  base::MutexLock guard(&mu_);
  return claimed_.count(id) > 0;
}

std::optional<RepoClaim> RepoClaim::Take(RepoClaims& table, std::initializer_list<uint64_t> ids) {
  std::vector<uint64_t> held(ids);
  if (!table.TryClaim(held)) return std::nullopt;
  return RepoClaim(&table, std::move(held));
}

RepoClaim::RepoClaim(RepoClaim&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), ids_(std::move(other.ids_)) {}

RepoClaim& RepoClaim::operator=(RepoClaim&& other) noexcept {
  if (this != &other) {
    // The ids held before are given back first, or they would stay claimed with no owner.
    if (table_ != nullptr) table_->Release(ids_);
    table_ = std::exchange(other.table_, nullptr);
    ids_ = std::move(other.ids_);
  }
  return *this;
}

RepoClaim::~RepoClaim() {
  if (table_ != nullptr) table_->Release(ids_);
}

}  // namespace repository
