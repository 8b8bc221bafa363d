/*
 * Describes the is_os table to the record mapper: its name and, for each member, its column, JSON
 * key and options.
 */
#include "legacy/isos.h"

namespace legacy {

const char* ISOs::TableName() { return "is_os"; }

const std::vector<base::FieldDesc<ISOs>>& ISOs::Fields() {
  using R = ISOs;
  // Built once on the first call and shared after that; ID is the only entry marked primary key,
  // auto-increment and indexed.
  static const std::vector<base::FieldDesc<R>> kFields = {
      {"ID", "id", "id", &R::ID, {.primary_key = true, .auto_increment = true, .index = true}},
      {"UUID", "uuid", "uuid", &R::UUID, {}},
      {"FileName", "file_name", "filename", &R::FileName, {}},
      {"Path", "path", "path", &R::Path, {}},
      {"MountPath", "mount_path", "mountpath", &R::MountPath, {}},
      {"MD5", "md5", "md5", &R::MD5, {}},
      {"Tags", "tags", "tags", &R::Tags, {}},
      {"IsMounted", "is_mounted", "ismounted", &R::IsMounted, {}},
  };
  return kFields;
}

}  // namespace legacy
