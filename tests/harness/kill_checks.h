// Helpers of the kill tests: a private mount namespace for the second file
// system, and the checks made after a killed run has been started again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "harness/repo_files.h"

namespace testing_harness {

class ServiceProcess;

// Enters a mount namespace of the test process's own (mounts made there go
// away with the process); call before any thread starts. Gives the failure
// text, "" on success.
std::string EnterPrivateMountNamespace();

// Mounts a tmpfs of `size` at `dir` (created); "" on success, else why not.
std::string MountTmpfs(const std::string& dir, const std::string& size);

// Bind-mounts the folder `from` at `dir` (both created): one file system
// seen through two mounts, between which a rename fails with EXDEV though
// both report one device. "" on success, else why not.
std::string BindMount(const std::string& from, const std::string& dir);

// Unmounts `dir` when it goes (declare it after the TempDir holding `dir`).
class UnmountAtEnd {
 public:
  explicit UnmountAtEnd(std::string dir) : dir_(std::move(dir)) {}
  ~UnmountAtEnd();
  UnmountAtEnd(const UnmountAtEnd&) = delete;
  UnmountAtEnd& operator=(const UnmountAtEnd&) = delete;

 private:
  std::string dir_;
};

// A file placed before the run: its path relative to a repository root and
// its content digest.
struct PlacedFile {
  std::string rel;
  std::string md5;
};

// The records of a database that a killed process left (its write-ahead log
// not yet folded in, which a read-only reader cannot do): read from a copy
// in `scratch_dir`, leaving the files as the restart will find them.
std::vector<StoredRecord> ReadRecordsLeftByKill(const std::string& db_path,
                                                const std::string& scratch_dir);

// PRAGMA integrity_check of a database file: "ok" when sound.
std::string IntegrityCheck(const std::string& db_path);

// What is wrong after a restart, one text per fault (empty when all holds):
//   * each placed file exists exactly once, with its bytes, under some name
//     below one of the roots (it may have been moved between the roots or
//     renamed within one);
//   * every record of each root's "repo.db" names a present file or is
//     flagged missing, and no record names a temporary copy;
//   * every ".iso" file below each root has a record in that root's database;
//   * each root's database and `main_db` pass the integrity check.
std::vector<std::string> CheckAfterRestart(const std::vector<PlacedFile>& files,
                                           const std::vector<std::string>& roots,
                                           const std::string& main_db);

// Calls on the running service that the black-box tests share.

// The records GET /repos/:id/repoisos lists (its "items" when the reply is an
// object), null when it does not answer 200.
nlohmann::json ListRecords(ServiceProcess& svc, uint64_t repo_id);

// The paths of the records ListRecords lists; a listing that is no array is
// a test failure (and gives none).
std::set<std::string> RecordPaths(ServiceProcess& svc, uint64_t repo_id);

// Registers an internal repository of `repo_type` ("none": single moves
// allowed, no automatic normalization; "os": files moved where the OS rule
// book says) on `root_path` below the home root; 0 on failure (reported as a
// test failure).
uint64_t CreateInternalRepo(ServiceProcess& svc, const std::string& name,
                            const std::string& root_path, const std::string& repo_type = "none");

// Starts the merge of repository `source_id` into `target_id` (POST
// /repos/merge-transfer); its task id, "" when it was not started (reported
// as a test failure).
std::string StartMerge(ServiceProcess& svc, uint64_t source_id, uint64_t target_id);

// Waits until the repository lists `count` records, every one measured and
// hashed, in two listings in a row.
bool WaitForMeasuredRecords(ServiceProcess& svc, uint64_t repo_id, size_t count);
// As WaitForMeasuredRecords, for `count` records or more, and no longer than
// `timeout`.
bool WaitForAtLeastMeasuredRecords(ServiceProcess& svc, uint64_t repo_id, size_t count,
                                   std::chrono::milliseconds timeout);

// The id of the record whose path is `path`, 0 when none.
uint64_t RecordIdOf(ServiceProcess& svc, uint64_t repo_id, const std::string& path);

// Spins (with pauses of a fraction of a millisecond) until `done` holds or
// `timeout` passes; the last result.
bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Whether a hidden temporary copy lies below `root`.
bool HasTemporary(const std::string& root);

}  // namespace testing_harness
