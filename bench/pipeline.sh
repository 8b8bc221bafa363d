#!/usr/bin/env bash
# Pipeline benchmark: a repository of FILES (default 100,000) small ISO files
# of 4 KiB of random bytes each, fully re-indexed by the service; the
# pipeline after the re-index (relocation check, size, MD5 of every record,
# its row updates stored) from its start to its done line, against `md5sum`
# of the same files (through xargs, page cache warm, best of RUNS, default 3).
# Goal: at most 2x md5sum.
#
#   BUILD=build bash bench/pipeline.sh
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/repo_lib.sh"
files="${FILES:-100000}"
runs="${RUNS:-3}"

start_service
repo=$(create_repo small)
root="$home/small"
python3 - "$root" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "disc-%06d.iso" % i), "wb") as f:
        f.write(os.urandom(4096))
PY
md5_all() { find "$root" -name '*.iso' -print0 | xargs -0 md5sum >/dev/null; }
md5_all  # warm the caches

best_md5=0
for _ in $(seq "$runs"); do
  t0=$(now_ns)
  md5_all
  ns=$(($(now_ns) - t0))
  if [ "$best_md5" -eq 0 ] || [ "$ns" -lt "$best_md5" ]; then best_md5=$ns; fi
done

reindex "$repo"
pipeline_s=$(logged_elapsed "NormalizePipeline: done repo_id=$repo ")
failed=$(grep -F "NormalizePipeline: done repo_id=$repo " "$work/service.log" | tail -n 1 |
  sed 's/.*record_failed=\([0-9]*\).*/\1/')
measured=$(sqlite3 "$root/repo.db" "SELECT count(*) FROM repoisos WHERE md5 <> '' AND size_bytes = 4096")
if [ "$failed" != 0 ] || [ "$measured" != "$files" ]; then
  echo "pipeline: record_failed=$failed, measured rows $measured of $files" >&2
  exit 1
fi
awk -v p="$pipeline_s" -v m="$best_md5" -v n="$files" 'BEGIN {
  printf "pipeline over %d files: %.2f s (%.0f records/s)\n", n, p, n / p
  printf "md5sum of the same files: %.2f s\n", m / 1e9
  printf "ratio pipeline: %.2f (goal <= 2.00 of md5sum)\n", p * 1e9 / m }'
