/*
 * Rebuilds each scanned record on demand from its stored path, naming it after the part past the
 * last slash, and maps row indexes to ids from either a consecutive range or a per-row vector.
 */
#include "normalization/scanned_iso_list.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/tag.h"

namespace normalization {
namespace {

// A new, unsaved record for the ISO file at `rel`.
models::RepoISO NewScannedRecord(std::string_view rel) {
  models::RepoISO rec;
  const size_t slash = rel.rfind('/');
  rec.FileName = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  rec.Tags = models::ExtractTagsFromFileName(rec.FileName);
  rec.Path = std::string(rel);
  rec.SizeBytes = models::UnknownRepoISOSizeBytes;
  return rec;
}

}  // namespace

uint64_t ScannedISOList::Id(size_t i) const {
  // A non-empty ids_ overrides first_id_; otherwise first_id_ 100 gives row 2 the id 102, and
  // first_id_ 0 leaves every id at 0.
  if (!ids_.empty()) return ids_[i];
  return first_id_ == 0 ? 0 : first_id_ + i;
}

models::RepoISO ScannedISOList::Record(size_t i) const {
  models::RepoISO rec = NewScannedRecord(Path(i));
  rec.ID = Id(i);
  return rec;
}

void ScannedISOList::SetIds(uint64_t first, std::vector<uint64_t> ids) {
  first_id_ = first;
  ids_ = std::move(ids);
}

void ScannedISOList::ClearIds() { SetIds(0, {}); }

}  // namespace normalization
