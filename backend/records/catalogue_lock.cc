#include "records/catalogue_lock.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/path.h"
#include "fs/repo_path.h"

namespace records {

const base::ErrorDetail kRepoMergedAway{"repository merged away"};

bool isRepoMergedAway(const base::Status& status) { return status.HasDetail(kRepoMergedAway); }

namespace internal {

// The lock of one repository and what its holders share.
struct CatalogueEntry {
  std::mutex catalogue;
  std::set<uint64_t> retired;  // guarded by `catalogue`

  // A leaf: held for a few statements, never while taking another lock.
  std::mutex notes_mu;
  int open_windows = 0;
  std::vector<std::string> notes;  // collected while open_windows > 0
};

}  // namespace internal

namespace {

using internal::CatalogueEntry;

std::string keyOf(const std::string& db_path) {
  auto abs = fs::absolutePath(db_path);
  return abs.ok() ? *abs : base::Clean(db_path);
}

CatalogueEntry& entryFor(const std::string& key) {
  static std::mutex* table_mu = new std::mutex();
  // Entries are never removed, so a returned reference stays valid.
  static auto* table = new std::map<std::string, std::unique_ptr<CatalogueEntry>>();
  std::lock_guard<std::mutex> guard(*table_mu);
  std::unique_ptr<CatalogueEntry>& slot = (*table)[key];
  if (!slot) slot = std::make_unique<CatalogueEntry>();
  return *slot;
}

}  // namespace

CatalogueLock::CatalogueLock(CatalogueLock&&) noexcept = default;

CatalogueLock& CatalogueLock::operator=(CatalogueLock&& other) noexcept {
  while (!entries_.empty()) entries_.pop_back();
  entries_ = std::move(other.entries_);
  return *this;
}

CatalogueLock::~CatalogueLock() {
  // The later one first: the reverse of the order they were taken in.
  while (!entries_.empty()) entries_.pop_back();
}

CatalogueLock CatalogueLock::Of(const std::string& db_path) {
  CatalogueLock out;
  CatalogueEntry& entry = entryFor(keyOf(db_path));
  out.entries_.push_back(Held{&entry, std::unique_lock<std::mutex>(entry.catalogue)});
  return out;
}

CatalogueLock CatalogueLock::OfBoth(const std::string& db_path_a, const std::string& db_path_b) {
  std::string a = keyOf(db_path_a);
  std::string b = keyOf(db_path_b);
  if (a == b) return Of(a);
  if (b < a) std::swap(a, b);
  CatalogueLock out;
  for (const std::string* key : {&a, &b}) {
    CatalogueEntry& entry = entryFor(*key);
    out.entries_.push_back(Held{&entry, std::unique_lock<std::mutex>(entry.catalogue)});
  }
  return out;
}

void CatalogueLock::Unlock() {
  // The reverse of the order they were taken in, as the release does.
  for (auto held = entries_.rbegin(); held != entries_.rend(); ++held) held->lock.unlock();
}

void CatalogueLock::Relock() {
  for (Held& held : entries_) held.lock.lock();
}

base::Status CatalogueLock::CheckNotRetired(uint64_t repo_id) const {
  for (const auto& held : entries_) {
    if (held.entry->retired.count(repo_id) > 0) {
      return base::ConflictError("repository is being merged away").WithDetail(kRepoMergedAway);
    }
  }
  return base::Status::Ok();
}

void CatalogueLock::Retire(uint64_t repo_id) {
  if (!entries_.empty()) entries_.front().entry->retired.insert(repo_id);
}

void CatalogueLock::NoteChanged(const std::string& abs_path) const {
  for (const auto& held : entries_) {
    CatalogueEntry& entry = *held.entry;
    std::lock_guard<std::mutex> guard(entry.notes_mu);
    if (entry.open_windows > 0) entry.notes.push_back(base::Clean(abs_path));
  }
}

ScanWindow::ScanWindow(const std::string& db_path) : entry_(&entryFor(keyOf(db_path))) {
  // Opened between two holders of the lock: an operation under way has
  // finished (the scan sees what it did), and every later one notes into
  // this window. A holder notes its paths before it is done with them.
  std::lock_guard<std::mutex> between(entry_->catalogue);
  std::lock_guard<std::mutex> guard(entry_->notes_mu);
  ++entry_->open_windows;
  start_ = entry_->notes.size();
}

ScanWindow::~ScanWindow() {
  std::lock_guard<std::mutex> guard(entry_->notes_mu);
  if (--entry_->open_windows == 0) std::vector<std::string>().swap(entry_->notes);
}

std::vector<std::string> ScanWindow::Changed() const {
  std::lock_guard<std::mutex> guard(entry_->notes_mu);
  return std::vector<std::string>(entry_->notes.begin() + static_cast<std::ptrdiff_t>(start_),
                                  entry_->notes.end());
}

std::unique_lock<std::mutex> lockRepoCatalogue(const std::string& db_path) {
  return std::unique_lock<std::mutex>(entryFor(keyOf(db_path)).catalogue);
}

}  // namespace records
