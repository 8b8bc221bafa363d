/*
 * Describes RepoInfo's table to the mapper: its name, and one FieldDesc per stored member giving
 * the member name, column name, JSON name, member pointer and column constraints. The list is
 * built once, as a function-local static, on the first call to Fields(). Migration emits the
 * columns in this order, as the exact-schema test shows.
 */
#include "models/repo_info.h"

namespace models {

const char* RepoInfo::TableName() { return "repo_info"; }

const std::vector<base::FieldDesc<RepoInfo>>& RepoInfo::Fields() {
  using R = RepoInfo;
  // Shared by the seven switch columns: NOT NULL with DEFAULT false, so a stored switch is never
  // null.
  constexpr base::ColumnDef kSwitch = {.not_null = true, .default_sql = "false"};
  // id is a primary key without auto_increment or index, so the caller supplies the key and
  // migration makes no idx_ index for it. default_sql texts are SQL, hence the quotes in '{}'.
  static const std::vector<base::FieldDesc<R>> kFields = {
      {"ID", "id", "id", &R::ID, {.primary_key = true}},
      {"RepoUUID",
       "repo_uuid",
       "repo_uuid",
       &R::RepoUUID,
       {.unique_index = true, .not_null = true}},
      {"Name", "name", "name", &R::Name, {.not_null = true}},
      {"Basic", "basic", "basic", &R::Basic, kSwitch},
      {"AddButton", "add_button", "add_button", &R::AddButton, kSwitch},
      {"DeleteButton", "delete_button", "delete_button", &R::DeleteButton, kSwitch},
      {"AutoNormalize", "auto_normalize", "auto_normalize", &R::AutoNormalize, kSwitch},
      {"ShowMD5", "show_md5", "show_md5", &R::ShowMD5, kSwitch},
      {"ShowSize", "show_size", "show_size", &R::ShowSize, kSwitch},
      {"SingleMove", "single_move", "single_move", &R::SingleMove, kSwitch},
      {"SchemaVersion",
       "schema_version",
       "schema_version",
       &R::SchemaVersion,
       {.not_null = true, .default_sql = "1"}},
      {"FlagsJSON",
       "flags_json",
       "flags_json",
       &R::FlagsJSON,
       {.not_null = true, .default_sql = "'{}'"}},
      {"CreatedAt", "created_at", "created_at", &R::CreatedAt, {}},
      {"UpdatedAt", "updated_at", "updated_at", &R::UpdatedAt, {}},
  };
  return kFields;
}

}  // namespace models
