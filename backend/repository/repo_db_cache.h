// Repository databases kept open between requests. Opening a database costs
// a connection, its PRAGMAs, a schema read and the table checks of the
// migration; the registry listing opens every repository's database on each
// call, so the handles of repositories on the home disk are kept here and
// handed out again while their file is the same file.
//
// "The same file" is the device and inode that the path names now: an entry
// holds a descriptor of its file, so while the entry exists its inode number
// cannot be given to another file, and a file removed, replaced or renamed
// away is never mistaken for its successor. A stale entry is dropped when its
// path is looked up again. Handles stay valid for whoever holds them when
// their entry goes: a database closes after its last user.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "orm/db.h"

namespace repository {

// The open handle of the database file at `db_path` when `now` (a stat of
// that path taken by the caller) still names the file it was opened on;
// nullptr otherwise (a stale entry is dropped).
std::shared_ptr<orm::DB> findCachedRepoDB(const std::string& db_path, const struct stat& now);

// Keeps `db`, opened and migrated on the file that `opened` (a stat of
// `db_path` taken after opening) describes. The oldest entries go beyond a
// small bound. Does nothing when the file cannot be held open or is no
// longer the one described.
void cacheRepoDB(const std::string& db_path, const struct stat& opened,
                 std::shared_ptr<orm::DB> db);

// Drops the entry of `db_path` (before its file is removed, say), releasing
// its descriptors once the handle's other users are done.
void forgetCachedRepoDB(const std::string& db_path);

}  // namespace repository
