// Times the repository scan and the full catalogue rebuild on a given tree.
//
//   scan_bench scan ROOT        scans ROOT, prints the number of ISO files
//   scan_bench best ROOT RUNS   scans ROOT RUNS times, prints the shortest
//                               scan in seconds (each result is released
//                               outside the timed part)
//   scan_bench rebuild ROOT DB  scans ROOT, then rebuilds the catalogue of the
//                               repository database DB (created when missing)
//                               from the result in one transaction, and
//                               prints both durations in seconds
//   scan_bench rebuild-list ROOT DB
//                               the same with the compact list a full
//                               re-index of the service uses
//
// Log lines go to standard error; the script sends them to /dev/null.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "models/repoiso.h"
#include "normalization/repo_scan.h"
#include "orm/db.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int usage() {
  std::fprintf(stderr,
               "usage: scan_bench scan ROOT | scan_bench best ROOT RUNS | "
               "scan_bench rebuild ROOT DB | scan_bench rebuild-list ROOT DB\n");
  return 2;
}

base::StatusOr<std::shared_ptr<orm::DB>> openCatalogue(const std::string& path) {
  ASSIGN_OR_RETURN(std::shared_ptr<orm::DB> db, orm::DB::Open(path));
  RETURN_IF_ERROR(db->AutoMigrate<models::RepoISO>());
  return db;
}

int rebuildList(const std::string& root, const std::string& db_path) {
  const Clock::time_point scan_start = Clock::now();
  auto list = normalization::collectRepoISOList(root);
  const double scan_seconds = secondsSince(scan_start);
  if (!list.ok()) {
    std::fprintf(stderr, "scan failed: %s\n", list.status().message().c_str());
    return 1;
  }
  auto db = openCatalogue(db_path);
  if (!db.ok()) {
    std::fprintf(stderr, "open failed: %s\n", db.status().message().c_str());
    return 1;
  }
  const Clock::time_point rebuild_start = Clock::now();
  base::Status rebuilt = normalization::rebuildRepoISOIndex(*db, *list);
  const double rebuild_seconds = secondsSince(rebuild_start);
  if (!rebuilt.ok()) {
    std::fprintf(stderr, "rebuild failed: %s\n", rebuilt.message().c_str());
    return 1;
  }
  std::printf("records=%zu scan_seconds=%.6f rebuild_seconds=%.6f\n", list->Size(), scan_seconds,
              rebuild_seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const std::string root = argv[2];
  if (mode != "scan" &&
      !((mode == "rebuild" || mode == "rebuild-list" || mode == "best") && argc == 4)) {
    return usage();
  }
  if (mode == "rebuild-list") return rebuildList(root, argv[3]);

  if (mode == "best") {
    const int runs = std::max(1, std::atoi(argv[3]));
    double best = 0;
    for (int i = 0; i < runs; ++i) {
      const Clock::time_point start = Clock::now();
      auto records = normalization::collectRepoISORecords(root);
      const double seconds = secondsSince(start);
      if (!records.ok()) {
        std::fprintf(stderr, "scan failed: %s\n", records.status().message().c_str());
        return 1;
      }
      if (i == 0 || seconds < best) best = seconds;
    }
    std::printf("%.6f\n", best);
    return 0;
  }

  const Clock::time_point scan_start = Clock::now();
  auto records = normalization::collectRepoISORecords(root);
  const double scan_seconds = secondsSince(scan_start);
  if (!records.ok()) {
    std::fprintf(stderr, "scan failed: %s\n", records.status().message().c_str());
    return 1;
  }
  if (mode == "scan") {
    std::printf("%zu\n", records->size());
    return 0;
  }

  auto db = openCatalogue(argv[3]);
  if (!db.ok()) {
    std::fprintf(stderr, "open failed: %s\n", db.status().message().c_str());
    return 1;
  }
  const Clock::time_point rebuild_start = Clock::now();
  base::Status rebuilt = normalization::rebuildRepoISOIndex(*db, *records);
  const double rebuild_seconds = secondsSince(rebuild_start);
  if (!rebuilt.ok()) {
    std::fprintf(stderr, "rebuild failed: %s\n", rebuilt.message().c_str());
    return 1;
  }
  std::printf("records=%zu scan_seconds=%.6f rebuild_seconds=%.6f\n", records->size(), scan_seconds,
              rebuild_seconds);
  return 0;
}
