/*
 * Describes the Repository registry table to the mapper, in the same form as RepoInfo and RepoISO.
 * Unlike RepoInfo, ID is numbered automatically and indexed, and repo_uuid gets a plain index
 * rather than a unique one; DBFile's JSON name is "db_filename".
 */
#include "models/repository.h"

namespace models {

const char* Repository::TableName() { return "repositories"; }

const std::vector<base::FieldDesc<Repository>>& Repository::Fields() {
  using R = Repository;
  // is_internal is NOT NULL with no default, while is_active has no constraint, so its optional
  // value can be stored as null.
  static const std::vector<base::FieldDesc<R>> kFields = {
      {"ID", "id", "id", &R::ID, {.primary_key = true, .auto_increment = true, .index = true}},
      {"RepoUUID", "repo_uuid", "repo_uuid", &R::RepoUUID, {.index = true}},
      {"Name", "name", "name", &R::Name, {}},
      {"Basic", "basic", "basic", &R::Basic, {.not_null = true, .default_sql = "false"}},
      {"RootPath", "root_path", "root_path", &R::RootPath, {}},
      {"DBFile", "db_file", "db_filename", &R::DBFile, {}},
      {"IsInternal", "is_internal", "is_internal", &R::IsInternal, {.not_null = true}},
      {"ExternalDeviceName",
       "external_device_name",
       "external_device_name",
       &R::ExternalDeviceName,
       {}},
      {"IsActive", "is_active", "is_active", &R::IsActive, {}},
      {"CreatedAt", "created_at", "created_at", &R::CreatedAt, {}},
      {"UpdatedAt", "updated_at", "updated_at", &R::UpdatedAt, {}},
  };
  return kFields;
}

}  // namespace models
