// Helpers of the load and fault tests: files of known content, their MD5,
// the rows of a repository database read directly with SQLite, and polling.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_harness {

// Writes `size` bytes of content determined by `seed` (different seeds give
// different content), creating parent directories.
void WritePatternFile(const std::string& path, uint64_t size, uint32_t seed);

// Lower-case hex MD5 of a file's content; "" when it cannot be read.
std::string MD5OfFile(const std::string& path);
// Lower-case hex MD5 of `bytes`.
std::string MD5OfBytes(const std::string& bytes);

// One catalogue record as stored in a repository database.
struct StoredRecord {
  int64_t id = 0;
  std::string path;
  bool is_missing = false;
};

// Runs SQL on a database file through the SQLite library, waiting up to 5 s
// for the service's locks like any other writer would; fails the test when
// it does not succeed.
void ExecSQL(const std::string& db_path, const std::string& sql);

// Every row of "repoisos" in the database file; fails the test (and returns
// what was read) when the database cannot be read.
std::vector<StoredRecord> ReadRecords(const std::string& db_path);

// The regular files below `root` whose names end in ".iso" (any case), or
// every regular file with `all`, relative to `root`, with their sizes.
std::map<std::string, uint64_t> ListISOFiles(const std::string& root, bool all = false);

// Calls `done` until it returns true or `timeout` passes (short pauses in
// between); returns the last result.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace testing_harness
