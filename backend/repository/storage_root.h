// The storage root of a repository: the directory its files must stay
// within once links are resolved (see fs/safe_file.h).
#pragma once

#include <string>

#include "base/status.h"
#include "models/repository.h"

namespace repository {

// The storage root of a repository: the home root for the basic and internal
// repositories, the device directory under the media root for an external
// one (kInvalid "invalid external device: <cause>" when its name is not valid).
base::StatusOr<std::string> storageRootOf(const models::Repository& repo);

}  // namespace repository
