#!/usr/bin/env bash
# Scan benchmark: a tree of 100,000 entries (1,100 directories, 66,000 ISO
# files, 33,000 other files) in a temporary directory; the scan of
# collectRepoISORecords against `find ROOT -iname '*.iso'`, page cache warm,
# best of several runs each, printed as a ratio (goal: at most 1.5): find as
# a whole process (start, walk, output, exit), the scan as the function call
# (building the full record list, logging included; releasing the list after
# use is the caller's and is measured apart, as the whole scan_bench process).
# Then one full rebuild of the catalogue from the scanned records in one
# transaction.
#
#   bench/scan_bench.sh [BUILD_DIR]   (default: build; needs the scan_bench target)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
bin="$build/scan_bench"
if [ ! -x "$bin" ]; then
  echo "missing $bin: cmake --build $build --target scan_bench" >&2
  exit 1
fi
runs="${RUNS:-7}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root"
for top in $(seq -w 0 99); do
  for sub in $(seq -w 0 9); do
    d="$root/t$top/Sub $sub"
    mkdir -p "$d"
    (cd "$d" && touch ubuntu-22.04.{00..65}-desktop-amd64.iso notes.{00..32}.txt)
  done
done
entries=$(find "$root" -mindepth 1 | wc -l)
echo "tree: $entries entries"

now() { date +%s%N; }
# Best wall time in nanoseconds of "$@" over $runs runs, output discarded.
best() {
  local best_ns=0 t0 t1 ns
  for _ in $(seq "$runs"); do
    t0=$(now)
    "$@" >/dev/null 2>&1
    t1=$(now)
    ns=$((t1 - t0))
    if [ "$best_ns" -eq 0 ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
  done
  echo "$best_ns"
}

find "$root" -iname '*.iso' >/dev/null  # warm the caches
"$bin" scan "$root" >/dev/null 2>&1
want=$(find "$root" -iname '*.iso' | wc -l)
got=$("$bin" scan "$root" 2>/dev/null)
if [ "$want" != "$got" ]; then
  echo "scan found $got ISO files, find $want" >&2
  exit 1
fi

find_ns=$(best find "$root" -iname '*.iso')
scan_s=$("$bin" best "$root" "$runs" 2>/dev/null)
process_ns=$(best "$bin" scan "$root")
awk -v f="$find_ns" -v s="$scan_s" -v p="$process_ns" 'BEGIN {
  printf "find:  %.1f ms\nscan:  %.1f ms (whole scan_bench process: %.1f ms)\n", f / 1e6, s * 1e3, p / 1e6
  printf "ratio: %.2f (goal <= 1.50)\n", s * 1e9 / f }'

# The mapper logs slow statements on standard output; keep only the result line.
"$bin" rebuild "$root" "$work/repo.db" 2>/dev/null | grep '^records=' |
  awk '{ print "rebuild: " $0 " (one transaction)" }'
