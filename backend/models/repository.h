// Repository: one row of the registry of repositories in the main database
// (table "repositories"). Its RepoUUID, Name and Basic are a cached copy of the
// repository's own metadata row (RepoInfo), which is the source of truth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/time.h"

namespace models {

struct Repository {
  uint64_t ID = 0;                 // registry key; the :id of the repository endpoints
  std::string RepoUUID;            // the repository's UUID (plain index, not unique)
  std::string Name;                // display name
  bool Basic = false;              // true for the basic repository
  std::string RootPath;            // basic: absolute root; other: root relative to its storage root
  std::string DBFile;              // repository database file name ("" means "repo.db")
  bool IsInternal = false;         // true: storage root is the home root; false: external device
  std::string ExternalDeviceName;  // device directory under the media root (external only)
  std::optional<bool> IsActive;    // nullable; a stored null reads as nullopt
  base::Time CreatedAt;            // kept by the mapper
  base::Time UpdatedAt;            // kept by the mapper

  static const char* TableName();  // "repositories"
  static const std::vector<base::FieldDesc<Repository>>& Fields();
};

}  // namespace models
