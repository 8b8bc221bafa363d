// The ISO files a scan found, as the rebuild and the pipeline take them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/repoiso.h"
#include "normalization/spill_list.h"

namespace normalization {

// The relative paths of the ISO files a scan found, in ascending byte order
// once sorted, held in a SpillList and, once a rebuild has stored them, the
// ids of their rows. Moves, not copies; one thread at a time.
class ScannedISOList {
 public:
  // `memory_blocks`: how many full blocks stay in memory before the rest go
  // to the temporary file (see SpillList).
  explicit ScannedISOList(size_t memory_blocks = SpillList::kMemoryBlocks)
      : paths_(memory_blocks) {}
  ScannedISOList(ScannedISOList&&) noexcept = default;
  ScannedISOList& operator=(ScannedISOList&&) noexcept = default;
  ScannedISOList(const ScannedISOList&) = delete;
  ScannedISOList& operator=(const ScannedISOList&) = delete;

  size_t Size() const { return paths_.Size(); }
  bool Empty() const { return paths_.Empty(); }
  std::string Path(size_t i) const { return paths_.At(i); }
  // The id of the record's row; 0 until a rebuild has stored the list.
  uint64_t Id(size_t i) const;
  // The new record as the scan makes it (see collectRepoISORecords), with
  // its id once stored.
  models::RepoISO Record(size_t i) const;

  // Appends a path; SortByPath then puts all in ascending byte order (at
  // once when they came in that order, as they mostly do).
  void Append(std::string_view rel) { paths_.Append(rel); }
  void SortByPath() { paths_.Sort(); }
  // Sets the ids of all rows: consecutive from `first` when `ids` is empty,
  // else one each. ClearIds forgets them.
  void SetIds(uint64_t first, std::vector<uint64_t> ids);
  void ClearIds();

 private:
  SpillList paths_;
  uint64_t first_id_ = 0;      // 0: not stored
  std::vector<uint64_t> ids_;  // only when the ids are not consecutive
};

}  // namespace normalization
