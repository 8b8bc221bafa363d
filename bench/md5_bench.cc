// Times the MD5 backfill digest (normalization::calculateFileMD5) of a file.
//
//   md5_bench FILE RUNS   digests FILE RUNS times; prints the digest, then
//                         the shortest run in seconds on a second line
//
// The script times `md5sum FILE` on the same file, page cache warm for both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/status.h"
#include "normalization/file_md5.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: md5_bench FILE RUNS\n");
    return 2;
  }
  const std::string path = argv[1];
  const int runs = std::max(1, std::atoi(argv[2]));
  double best = 0;
  std::string digest;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    base::StatusOr<std::string> md5 = normalization::calculateFileMD5(path);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!md5.ok()) {
      std::fprintf(stderr, "md5_bench: %s\n", md5.status().message().c_str());
      return 1;
    }
    digest = *md5;
    if (i == 0 || s < best) best = s;
  }
  std::printf("%s\n%.6f\n", digest.c_str(), best);
  return 0;
}
