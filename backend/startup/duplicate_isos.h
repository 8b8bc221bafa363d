// Start-up: the clean-up of duplicate rows in the legacy flat list (table
// "is_os" of the main database).
#pragma once

#include "base/status.h"
#include "orm/conn.h"

namespace startup {

// Start-up step: keeps the first row of each "path" (compared byte for byte,
// in the order read) and deletes the later ones in one statement, writing
// "[ISO] 删除path重复记录 %d 条" before the delete, or "[ISO] 未发现path重复记录，
// 无需删除" when there is none, on standard output. Rows are told apart by
// their SQLite row id, so rows sharing an id (several of id 0) never take the
// row that stays with them. Returns the select's or the delete's failure.
// `main_db` is the main database.
base::Status DeleteDuplicateISOs(orm::Conn& main_db);

}  // namespace startup
