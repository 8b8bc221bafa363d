/*
 * Describes RepoISO's table to the mapper in the same form as the other records: a name and a
 * FieldDesc list built once on first use. Where the third entry differs from the column
 * ("filename", "mountpath", "ismounted"), it is the JSON name the header gives; IntentToken has
 * none.
 */
#include "models/repoiso.h"

namespace models {

const char* RepoISO::TableName() { return "repoisos"; }

const std::vector<base::FieldDesc<RepoISO>>& RepoISO::Fields() {
  using R = RepoISO;
  // intent_token stays last, so an older table that gains it by migration ends with the same
  // column order as a fresh one. SizeBytes has DEFAULT -1, the UnknownRepoISOSizeBytes value.
  static const std::vector<base::FieldDesc<R>> kFields = {
      {"ID", "id", "id", &R::ID, {.primary_key = true, .auto_increment = true, .index = true}},
      {"UUID", "uuid", "uuid", &R::UUID, {}},
      {"FileName", "file_name", "filename", &R::FileName, {}},
      {"Path", "path", "path", &R::Path, {.index = true}},
      {"MountPath", "mount_path", "mountpath", &R::MountPath, {}},
      {"IsMissing",
       "is_missing",
       "is_missing",
       &R::IsMissing,
       {.index = true, .not_null = true, .default_sql = "false"}},
      {"IsOS", "is_os", "is_os", &R::IsOS, {.not_null = true, .default_sql = "false"}},
      {"IsEntertament",
       "is_entertament",
       "is_entertament",
       &R::IsEntertament,
       {.not_null = true, .default_sql = "false"}},
      {"MD5", "md5", "md5", &R::MD5, {}},
      {"SizeBytes", "size_bytes", "size_bytes", &R::SizeBytes, {.default_sql = "-1"}},
      {"Tags", "tags", "tags", &R::Tags, {}},
      {"IsMounted", "is_mounted", "ismounted", &R::IsMounted, {}},
      {"IntentToken", "intent_token", nullptr, &R::IntentToken, {}},
  };
  return kFields;
}

}  // namespace models
