// The registry rows of a listing, remembered with the main database file's
// state in which they were read. Every listing reads the whole registry
// though it changes rarely; a listing that finds the file in the remembered
// state knows the rows without querying the database.
//
// A state stands for the registry only when its header tracks every
// committed write (rollback journal, no journal with content beside the
// file; see ExamineMainDBFile): every commit, the service's own or another
// process's, moves the header's change counter, and a file replaced or
// written over changes its identity, size or times. Rows are remembered only
// when the state taken before the query is found again after it, so no
// commit came between; a failed query is never remembered. One list is kept,
// the last one read, in the cache of repository state (repo_state_cache.h).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "models/repository.h"
#include "orm/conn.h"
#include "repository/main_db_file.h"

namespace repository {

// The order of the registry listing (basic rows first, then by id), which
// every reader of the whole registry asks for, so that they share the memo.
inline constexpr char kRegistryListOrder[] = "basic DESC, id ASC";

struct RegistryRows {
  // Every registry row in `order`, as the query gives them.
  std::shared_ptr<const std::vector<models::Repository>> rows;
  // The main database file's state after the rows were read (the one they
  // stand for when they came from the memo); nullopt when it was in doubt.
  std::optional<MainDBFile> main;
};

// Every registry row ordered by `order` (an ORDER BY clause), from the memo
// when the main database file is in the state the remembered rows were read
// in with the same order, otherwise by the query (whose error is returned
// unchanged). `main_db` is the main database; a transaction on it always
// queries and remembers nothing.
// The memo is kept in `cache`.
base::StatusOr<RegistryRows> ListRegistryRows(RepoStateCache& cache, orm::Conn& main_db,
                                              std::string_view order);

}  // namespace repository
