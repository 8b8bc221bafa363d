// The main database file as a reader of the registry finds it (MainDBFile,
// repository/repo_state_cache.h): its path and its state, header included. A state taken before a
// read of the registry and found again after it tells that no commit came between; one found equal
// later tells that the registry holds what it held then.
#pragma once

#include <optional>
#include <string>

#include "orm/conn.h"
#include "repository/repo_state_cache.h"

namespace repository {

// The main database file when its state may stand for the registry's: the
// handle is a database (not a transaction), its file can be examined, no
// rollback journal with content lies beside it, and its header, read after
// that, tracks every committed write. nullopt otherwise.
//
// It first takes in the notified file changes (fs::TakeInChanges), and the
// file is examined again only when its place changed since the last
// examination that was watched (fs/change_watch.h); otherwise that
// examination's state is the answer, without a system call on the file.
// The examinations are remembered in `cache`.
std::optional<MainDBFile> ExamineMainDBFile(RepoStateCache& cache, orm::Conn& main_db);

}  // namespace repository
