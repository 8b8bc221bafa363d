#!/usr/bin/env bash
# MD5 backfill: normalization::calculateFileMD5 of a 2 GiB file against
# `md5sum` of the same file, page cache warm, best of RUNS (default 3) each.
# The figure is throughput, the service's over md5sum's (goal >= 0.95).
#
#   BUILD=build bash bench/md5.sh   (needs the md5_bench target)
source "$(dirname "$0")/lib.sh"
RUNS="${RUNS:-3}"
bin="$BUILD/md5_bench"
if [ ! -x "$bin" ]; then
  echo "missing $bin: cmake --build $BUILD --target md5_bench" >&2
  exit 1
fi

file="$work/disc.iso"
make_big_file "$file" "$ISO_MIB"
md5sum "$file" >/dev/null  # warm the page cache

best_ns=0
for _ in $(seq "$RUNS"); do
  t0=$(now_ns)
  want=$(md5sum "$file" | cut -d' ' -f1)
  ns=$(($(now_ns) - t0))
  if [ "$best_ns" -eq 0 ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
done
out=$("$bin" "$file" "$RUNS" 2>/dev/null)
got=$(echo "$out" | sed -n 1p)
secs=$(echo "$out" | sed -n 2p)
if [ "$got" != "$want" ]; then
  echo "digest mismatch: calculateFileMD5 $got, md5sum $want" >&2
  exit 1
fi
awk -v m="$best_ns" -v s="$secs" -v mib="$ISO_MIB" 'BEGIN {
  printf "md5sum:           %.2f s (%.0f MiB/s)\n", m / 1e9, mib / (m / 1e9)
  printf "calculateFileMD5: %.2f s (%.0f MiB/s)\n", s, mib / s
  printf "ratio md5: %.2f (goal >= 0.95)\n", (m / 1e9) / s }'
