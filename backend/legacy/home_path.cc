/*
 * Maps a legacy stored sub-path to a cleaned full path below the configured home root.
 */
#include "legacy/home_path.h"

#include "base/path.h"
#include "settings/settings.h"

namespace legacy {

std::string GetFullPathFromDBSubPath(std::string_view sub_path) {
  const std::string home = settings::Get().HomeRoot();
  return base::Clean(home + "/" + std::string(sub_path));
}

}  // namespace legacy
