/*
 * Helpers for the tests that kill the service: a private mount namespace and mounts that put roots
 * on file systems of their own, reading and integrity-checking SQLite databases a kill may have
 * left mid-write, a check of roots and databases after a restart, and HTTP helpers that list,
 * create and wait on repositories and merges. Databases left by a kill are read from a copy, and
 * the integrity check opens the database read-only. The waits poll the service's listing until two
 * answers agree.
 */
#include "harness/kill_checks.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "harness/repo_files.h"
#include "harness/service.h"

namespace testing_harness {

std::string EnterPrivateMountNamespace() {
  // A new mount namespace, with every mount made private recursively, keeps the mounts made
  // afterwards from propagating out of this process's namespace.
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make mounts private: ") + std::strerror(errno);
  }
  return "";
}

// A detached unmount succeeds even while the mount is still busy.
UnmountAtEnd::~UnmountAtEnd() { umount2(dir_.c_str(), MNT_DETACH); }

std::string MountTmpfs(const std::string& dir, const std::string& size) {
  std::filesystem::create_directories(dir);
  const std::string options = "size=" + size + ",mode=0755";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  return "";
}

std::string BindMount(const std::string& from, const std::string& dir) {
  std::filesystem::create_directories(from);
  std::filesystem::create_directories(dir);
  if (mount(from.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind mount: ") + std::strerror(errno);
  }
  return "";
}

std::vector<StoredRecord> ReadRecordsLeftByKill(const std::string& db_path,
                                                const std::string& scratch_dir) {
  namespace fs = std::filesystem;
  fs::create_directories(scratch_dir);
  // The database is copied with its journal, WAL and shared-memory files so it can be opened and
  // recovered without touching the service's files; old copies are removed first so a log absent
  // from the source does not linger from an earlier call.
  const std::string copy = scratch_dir + "/" + fs::path(db_path).filename().string();
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::remove(copy + suffix);
    std::error_code ignored;  // the log files may not be there
    fs::copy_file(db_path + suffix, copy + suffix, ignored);
  }
  sqlite3* db = nullptr;
  // Opening read-write and reading the schema lets SQLite roll back a hot journal or take in the
  // WAL on the copy before ReadRecords reads it.
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  // Closed whether or not the open succeeded, as SQLite requires of any handle it returned.
  sqlite3_close(db);
  return ReadRecords(copy);
}

std::string IntegrityCheck(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // A running service may hold the database for a moment: wait as its
    // other readers do.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
      result.clear();
      int step = SQLITE_ROW;
      while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!result.empty()) result += "; ";
        result += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
      if (step != SQLITE_DONE) {
        result += std::string(result.empty() ? "" : "; ") + sqlite3_errmsg(db);
      }
      sqlite3_finalize(stmt);
    } else {
      result = sqlite3_errmsg(db);
    }
  }
  sqlite3_close(db);
  return result;
}

std::vector<std::string> CheckAfterRestart(const std::vector<PlacedFile>& files,
                                           const std::vector<std::string>& roots,
                                           const std::string& main_db) {
  std::vector<std::string> faults;
  // Where each content lies now, among the ".iso" files of all roots.
  std::map<std::string, std::vector<std::string>> by_md5;
  std::vector<std::map<std::string, uint64_t>> listed;
  for (const std::string& root : roots) {
    listed.push_back(ListISOFiles(root));
    for (const auto& [rel, size] : listed.back()) {
      by_md5[MD5OfFile(root + "/" + rel)].push_back(root + "/" + rel);
    }
  }
  for (const PlacedFile& f : files) {
    // operator[] gives an empty list for a content found nowhere, reported as "exists 0 times".
    const auto& where = by_md5[f.md5];
    if (where.size() != 1) {
      faults.push_back(f.rel + " exists " + std::to_string(where.size()) + " times");
    }
  }
  // listed[i] was built from roots[i] above, so the two line up.
  for (size_t i = 0; i < roots.size(); ++i) {
    const std::string& root = roots[i];
    const std::string db = root + "/repo.db";
    // A root without repo.db has no records to compare and is skipped.
    if (!Exists(db)) continue;
    if (const std::string sound = IntegrityCheck(db); sound != "ok") {
      faults.push_back("integrity of " + db + ": " + sound);
    }
    std::set<std::string> recorded;
    for (const StoredRecord& r : ReadRecords(db)) {
      recorded.insert(r.path);
      if (r.path.find(".partial-") != std::string::npos) {
        faults.push_back("record of a temporary: " + root + "/" + r.path);
      }
      // A record without its file is accepted only when flagged missing.
      if (!r.is_missing && !Exists(root + "/" + r.path)) {
        faults.push_back("record without its file, not flagged missing: " + root + "/" + r.path);
      }
    }
    for (const auto& [rel, size] : listed[i]) {
      if (!recorded.count(rel)) faults.push_back("file without record: " + root + "/" + rel);
    }
  }
  // The main database is checked even when no root has a database.
  if (const std::string sound = IntegrityCheck(main_db); sound != "ok") {
    faults.push_back("integrity of " + main_db + ": " + sound);
  }
  return faults;
}

nlohmann::json ListRecords(ServiceProcess& svc, uint64_t repo_id) {
  auto res = svc.Client()->Get("/repos/" + std::to_string(repo_id) + "/repoisos");
  if (!res || res->status != 200) return nullptr;
  nlohmann::json parsed = nlohmann::json::parse(res->body, nullptr, false);
  // The listing may be a bare array or an object holding "items"; other JSON passes through for
  // the caller's is_array check.
  if (parsed.is_object() && parsed.contains("items")) return parsed["items"];
  return parsed;
}

std::set<std::string> RecordPaths(ServiceProcess& svc, uint64_t repo_id) {
  std::set<std::string> out;
  const nlohmann::json list = ListRecords(svc, repo_id);
  EXPECT_TRUE(list.is_array()) << list.dump();
  if (list.is_array()) {
    for (const auto& r : list) out.insert(r["path"].get<std::string>());
  }
  return out;
}

uint64_t CreateInternalRepo(ServiceProcess& svc, const std::string& name,
                            const std::string& root_path, const std::string& repo_type) {
  auto res = svc.Client()->Post("/repos",
                                nlohmann::json({{"name", name},
                                                {"root_path", root_path},
                                                {"is_internal", true},
                                                {"repo_type", repo_type}})
                                    .dump(),
                                "application/json");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "create repo " << name << ": " << (res ? res->body : "no answer");
    // 0 marks failure, already recorded with ADD_FAILURE, so the test goes on.
    return 0;
  }
  return nlohmann::json::parse(res->body)["id"];
}

std::string StartMerge(ServiceProcess& svc, uint64_t source_id, uint64_t target_id) {
  auto res = svc.Client()->Post(
      "/repos/merge-transfer",
      nlohmann::json({{"source_repo_id", source_id}, {"target_repo_id", target_id}}).dump(),
      "application/json");
  // Starting a merge is expected to answer 202, since the merge runs as a task.
  if (!res || res->status != 202) {
    ADD_FAILURE() << "merge not started: " << (res ? res->body : "no answer");
    return "";
  }
  return nlohmann::json::parse(res->body)["task_id"];
}

namespace {

// Waits until the repository's listing holds a count of records that
// `count_fits`, every one measured and hashed, the same in two listings in a
// row, or `timeout` passes.
bool WaitForSettledListing(ServiceProcess& svc, uint64_t repo_id,
                           const std::function<bool(size_t)>& count_fits,
                           std::chrono::milliseconds timeout) {
  nlohmann::json last;
  // Settled means two consecutive passing polls give equal listings; a failing poll returns before
  // `last` is set, so after A, a failing poll, then A again, the wait ends.
  return PollUntil(
      [&] {
        nlohmann::json now = ListRecords(svc, repo_id);
        if (!now.is_array() || !count_fits(now.size())) return false;
        for (const auto& r : now) {
          // A record without an md5 or with a negative or absent size is not yet measured.
          if (r.value("md5", "") == "" || r.value("size_bytes", -1) < 0) return false;
        }
        const bool same = now == last;
        last = now;
        return same;
      },
      timeout);
}

}  // namespace

bool WaitForMeasuredRecords(ServiceProcess& svc, uint64_t repo_id, size_t count) {
  return WaitForSettledListing(
      svc, repo_id, [&](size_t listed) { return listed == count; }, std::chrono::seconds(60));
}

bool WaitForAtLeastMeasuredRecords(ServiceProcess& svc, uint64_t repo_id, size_t count,
                                   std::chrono::milliseconds timeout) {
  return WaitForSettledListing(
      svc, repo_id, [&](size_t listed) { return listed >= count; }, timeout);
}

// 0 when the listing fails or no record has that path.
uint64_t RecordIdOf(ServiceProcess& svc, uint64_t repo_id, const std::string& path) {
  nlohmann::json listed = ListRecords(svc, repo_id);
  if (!listed.is_array()) return 0;
  for (const auto& r : listed) {
    if (r.value("path", "") == path) return r.value("id", uint64_t{0});
  }
  return 0;
}

bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // `done` is tried before the deadline test, so it runs at least once even with a zero timeout.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool HasTemporary(const std::string& root) {
  for (const auto& [path, size] : ListISOFiles(root, true)) {
    // Any listed path holding ".partial-" counts as a temporary.
    if (path.find(".partial-") != std::string::npos) return true;
  }
  return false;
}

}  // namespace testing_harness
