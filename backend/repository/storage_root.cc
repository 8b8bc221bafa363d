/*
 * Picks the directory a repository's files must stay within from the process settings: the home
 * root, or a device folder under the media root.
 */
#include "repository/storage_root.h"

#include "base/path.h"
#include "fs/repo_path.h"
#include "settings/settings.h"

namespace repository {

base::StatusOr<std::string> storageRootOf(const models::Repository& repo) {
  const settings::Settings& s = settings::Get();
  if (repo.Basic || repo.IsInternal) return s.HomeRoot();
  // A device name that fails normalization becomes an error wrapped with "invalid external
  // device".
  auto device = fs::normalizeExternalDeviceName(repo.ExternalDeviceName);
  if (!device.ok()) return device.status().Wrap("invalid external device");
  return base::Join({s.MediaRoot(), *device});
}

}  // namespace repository
