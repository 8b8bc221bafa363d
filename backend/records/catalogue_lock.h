// Serialises the operations that read and rewrite a repository's whole
// catalogue (full re-index, incremental re-index, the first index of a new
// repository), so that two of them never interleave on one repository: an
// incremental run could otherwise decide that a file is new from a list that
// another run is about to extend, and store the file twice.
//
// One mutex per repository database file, kept for the life of the process.
// Held only around the catalogue work itself (scan, read, write); never while
// waiting for background pipelines, and never together with another lock of
// this kind.
#pragma once

#include <mutex>
#include <string>

namespace records {

// Locks the catalogue of the repository whose database file is `db_path`;
// unlocks when the returned lock goes. Paths that are equal once made
// absolute and cleaned share one mutex.
std::unique_lock<std::mutex> lockRepoCatalogue(const std::string& db_path);

}  // namespace records
