#!/usr/bin/env bash
# Re-index benchmark, two parts.
#
# Rebuild: a tree of REBUILD_FILES (default 100,000) ISO files; the rebuild of
# a fresh catalogue from the scan, as the full re-index runs it (scan_bench
# rebuild-list: the function call), against sqlite3 bulk-inserting the same
# rows into a fresh catalogue of the same schema in one transaction: `.import`
# of the rows as CSV (each row's values bound to one prepared INSERT, as the
# rebuild does; the whole sqlite3 process), best of RUNS (default 3) each.
# Goal: at most 1.5x. The engine's own floor, INSERT ... SELECT from the first
# database attached (no values handed in at all), is printed beside it.
#
# Memory: for each size of SIZES (default "100000 300000"; add 1000000 where
# the machine has the time), a repository of that many empty ISO files in
# folders of 1,000; the service's peak resident size (VmHWM, reset just before)
# over the full re-index request and the whole pipeline after it, above its
# resident size at rest. Goal: flat, under 64 MiB at every size.
#
#   BUILD=build bash bench/reindex.sh
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/repo_lib.sh"
runs="${RUNS:-3}"
rebuild_files="${REBUILD_FILES:-100000}"
sizes="${SIZES:-100000 300000}"
need_bench_binary scan_bench
scan_bench="$BUILD/scan_bench"

# ---- rebuild against a bulk insert ----
tree="$work/tree"
make_tree "$tree" "$rebuild_files"
cols="uuid, file_name, path, mount_path, is_missing, is_os, is_entertament, md5, size_bytes, tags, is_mounted"
best_rebuild=0
best_import=0
best_select=0
# The shorter of two durations in nanoseconds (0 means none yet).
shorter() { if [ "$1" -eq 0 ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }
for _ in $(seq "$runs"); do
  rm -f "$work/ours.db" "$work/import.db" "$work/select.db"
  s=$("$scan_bench" rebuild-list "$tree" "$work/ours.db" 2>/dev/null | grep '^records=' |
    sed 's/.*rebuild_seconds=\([0-9.]*\).*/\1/')
  best_rebuild=$(shorter "$best_rebuild" "$(awk -v s="$s" 'BEGIN { printf "%d", s * 1e9 }')")
  sqlite3 -csv "$work/ours.db" "SELECT * FROM repoisos ORDER BY id" >"$work/rows.csv"
  for db in import select; do
    sqlite3 "$work/ours.db" .schema | grep -v sqlite_sequence | sqlite3 "$work/$db.db"
  done
  t0=$(now_ns)
  sqlite3 "$work/import.db" ".import --csv $work/rows.csv repoisos"
  best_import=$(shorter "$best_import" $(($(now_ns) - t0)))
  t0=$(now_ns)
  sqlite3 "$work/select.db" "ATTACH '$work/ours.db' AS src; BEGIN IMMEDIATE;
    INSERT INTO repoisos ($cols) SELECT $cols FROM src.repoisos ORDER BY id; COMMIT;"
  best_select=$(shorter "$best_select" $(($(now_ns) - t0)))
done
for db in import select; do
  rows=$(sqlite3 "$work/$db.db" "SELECT count(*) FROM repoisos")
  if [ "$rows" != "$rebuild_files" ]; then
    echo "bulk insert ($db) stored $rows rows of $rebuild_files" >&2
    exit 1
  fi
done
rm -rf "$tree" "$work"/*.db "$work/rows.csv"
awk -v r="$best_rebuild" -v i="$best_import" -v q="$best_select" -v n="$rebuild_files" 'BEGIN {
  printf "rebuild of %d records: %.3f s; sqlite3 .import of the same rows: %.3f s; INSERT ... SELECT: %.3f s\n", n, r / 1e9, i / 1e9, q / 1e9
  printf "ratio rebuild: %.2f (goal <= 1.50 of the sqlite3 bulk insert)\n", r / i
  printf "ratio rebuild_vs_insert_select: %.2f (the engine floor; reported)\n", r / q }'

# ---- peak memory of the re-index and its pipeline ----
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
for n in $sizes; do
  start_service
  repo=$(create_repo "r$n")
  make_tree "$home/r$n" "$n"
  rest=$(kib "$service_pid" VmRSS)
  echo 5 >"/proc/$service_pid/clear_refs"
  reindex "$repo"
  peak=$(kib "$service_pid" VmHWM)
  scan_s=$(logged_elapsed "ForceNormalizeRepo: collect stage done id=$repo ")
  rebuild_s=$(logged_elapsed "ForceNormalizeRepo: rebuild stage done id=$repo ")
  pipeline_s=$(logged_elapsed "NormalizePipeline: done repo_id=$repo ")
  stop_service
  rm -rf "${home:?}/r$n"
  awk -v n="$n" -v r="$rest" -v p="$peak" -v s="$scan_s" -v b="$rebuild_s" -v q="$pipeline_s" 'BEGIN {
    printf "re-index of %d files: scan %.2f s, rebuild %.2f s, pipeline %.2f s; resident at rest %.1f MiB, peak %.1f MiB\n", n, s, b, q, r / 1024, p / 1024
    printf "ratio reindex_memory_%d: %.1f (goal <= 64 MiB above rest)\n", n, (p - r) / 1024 }'
done
