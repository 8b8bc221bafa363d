#include "repository/storage_root.h"

#include "base/path.h"
#include "fs/repo_path.h"
#include "repository/repo_runtime_db.h"
#include "settings/settings.h"

namespace repository {

base::StatusOr<std::string> storageRootOf(const models::Repository& repo) {
  const settings::Settings& s = settings::Get();
  if (repo.Basic) return s.HomeRoot();
  if (repo.IsInternal) return resolveRepoRootAbs(repo);
  auto device = fs::normalizeExternalDeviceName(repo.ExternalDeviceName);
  if (!device.ok()) return device.status().Wrap("invalid external device");
  return base::Join({s.MediaRoot(), *device});
}

}  // namespace repository
