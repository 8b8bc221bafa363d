#include "records/catalogue_lock.h"

#include <algorithm>
#include <utility>

#include "base/path.h"
#include "base/thread_annotations.h"

namespace records {

const base::ErrorDetail kRepoMergedAway{"repository merged away"};

bool isRepoMergedAway(const base::Status& status) { return status.HasDetail(kRepoMergedAway); }

using repository::CatalogueEntry;
using repository::CatalogueLocks;

CatalogueLock::CatalogueLock(CatalogueLock&& other) noexcept
    : entries_(std::exchange(other.entries_, {})), locked_(std::exchange(other.locked_, false)) {}

CatalogueLock& CatalogueLock::operator=(CatalogueLock&& other) noexcept {
  if (this != &other) {
    ReleaseAll();
    entries_ = std::exchange(other.entries_, {});
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

CatalogueLock::~CatalogueLock() { ReleaseAll(); }

// The analysis cannot follow locks held in a list: the order and pairing
// of these calls is kept by CatalogueLock itself.
void CatalogueLock::Take(CatalogueEntry& entry) DS_NO_THREAD_SAFETY_ANALYSIS {
  entry.catalogue.Lock();
  entries_.push_back(&entry);
  locked_ = true;
}

void CatalogueLock::ReleaseAll() {
  Unlock();
  entries_.clear();
}

CatalogueLock CatalogueLock::Of(repository::Registry& registry, const std::string& db_path) {
  CatalogueLock out;
  out.Take(registry.Locks().ForKey(CatalogueLocks::KeyOf(db_path)));
  return out;
}

CatalogueLock CatalogueLock::OfBoth(repository::Registry& registry, const std::string& db_path_a,
                                    const std::string& db_path_b) {
  std::string a = CatalogueLocks::KeyOf(db_path_a);
  std::string b = CatalogueLocks::KeyOf(db_path_b);
  if (a == b) return Of(registry, a);
  if (b < a) std::swap(a, b);
  CatalogueLock out;
  for (const std::string* key : {&a, &b}) out.Take(registry.Locks().ForKey(*key));
  return out;
}

void CatalogueLock::Unlock() DS_NO_THREAD_SAFETY_ANALYSIS {
  if (!locked_) return;
  // The reverse of the order they were taken in, as the release does.
  for (auto held = entries_.rbegin(); held != entries_.rend(); ++held) (*held)->catalogue.Unlock();
  locked_ = false;
}

void CatalogueLock::Relock() DS_NO_THREAD_SAFETY_ANALYSIS {
  if (locked_) return;
  for (CatalogueEntry* entry : entries_) entry->catalogue.Lock();
  locked_ = !entries_.empty();
}

base::Status CatalogueLock::CheckNotRetired(uint64_t repo_id) const {
  for (const CatalogueEntry* entry : entries_) {
    entry->AssertHeld();
    if (entry->retired.count(repo_id) > 0) {
      return base::ConflictError("repository is being merged away").WithDetail(kRepoMergedAway);
    }
  }
  return base::Status::Ok();
}

void CatalogueLock::Retire(uint64_t repo_id) {
  if (entries_.empty()) return;
  CatalogueEntry& first = *entries_.front();
  first.AssertHeld();
  first.retired.insert(repo_id);
}

void CatalogueLock::NoteChanged(const std::string& abs_path) const {
  for (CatalogueEntry* held : entries_) {
    CatalogueEntry& entry = *held;
    base::MutexLock guard(&entry.notes_mu);
    if (entry.open_windows > 0) entry.notes.push_back(base::Clean(abs_path));
  }
}

ScanWindow::ScanWindow(repository::Registry& registry, const std::string& db_path)
    : entry_(&registry.Locks().ForKey(CatalogueLocks::KeyOf(db_path))) {
  // Opened between two holders of the lock: an operation under way has
  // finished (the scan sees what it did), and every later one notes into
  // this window. A holder notes its paths before it is done with them.
  base::MutexLock between(&entry_->catalogue);
  base::MutexLock guard(&entry_->notes_mu);
  ++entry_->open_windows;
  start_ = entry_->notes.size();
}

ScanWindow::~ScanWindow() {
  base::MutexLock guard(&entry_->notes_mu);
  if (--entry_->open_windows == 0) std::vector<std::string>().swap(entry_->notes);
}

std::vector<std::string> ScanWindow::Changed() const {
  base::MutexLock guard(&entry_->notes_mu);
  return std::vector<std::string>(entry_->notes.begin() + static_cast<std::ptrdiff_t>(start_),
                                  entry_->notes.end());
}

}  // namespace records
