#include "records/catalogue_lock.h"

#include <map>
#include <memory>

#include "base/path.h"
#include "fs/repo_path.h"

namespace records {
namespace {

std::mutex& catalogueMutexFor(const std::string& key) {
  static std::mutex* table_mu = new std::mutex();
  // Entries are never removed, so a returned reference stays valid.
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard<std::mutex> guard(*table_mu);
  std::unique_ptr<std::mutex>& slot = (*table)[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

std::unique_lock<std::mutex> lockRepoCatalogue(const std::string& db_path) {
  auto abs = fs::absolutePath(db_path);
  const std::string key = abs.ok() ? *abs : base::Clean(db_path);
  return std::unique_lock<std::mutex>(catalogueMutexFor(key));
}

}  // namespace records
