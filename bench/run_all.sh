#!/usr/bin/env bash
# Runs a set of benchmarks in turn and prints a table of their figures
# against the reference tools of the same run (each script's own output is
# shown as it runs). A benchmark that fails is marked as such in the table;
# the others still run.
#
#   bash bench/run_all.sh [--set all|http] [--long] [BUILD_DIR]   (default: all, build)
#
# --set http runs the HTTP front's goals (slow and stalled clients, a light
# route beside bursts of heavy listings and re-indexes, chunked
# bodies, CPU per small request, GET /repos at three repositories, downloads
# at 1, 16 and 64 clients); --long makes slow_reader.sh read slowly for 5
# minutes instead of 90 s. Builds the service and the bench binaries in
# BUILD_DIR first when needed; the reference tools come from
# bench/install-bench-deps.sh.
set -uo pipefail
cd "$(dirname "$0")/.."
set_name=all
while [ $# -gt 0 ]; do
  case "$1" in
    --set) set_name="$2"; shift 2 ;;
    --long) export LONG=1; shift ;;
    *) export BUILD="$1"; shift ;;
  esac
done
export BUILD="${BUILD:-build}"
http_set="stall light_beside_heavy slow_reader chunked_body request_cpu registry_3 download_cpu"
case "$set_name" in
  all) benches="scan add_copy download md5 listing small_json registry memory memory_load pipeline reindex merge $http_set" ;;
  http) benches="$http_set" ;;
  *) echo "unknown set $set_name (all or http)" >&2; exit 2 ;;
esac
if [ ! -d "$BUILD" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release || exit 1
fi
cmake --build "$BUILD" --target discshelf scan_bench md5_bench chunk_bench merge_bench || exit 1
for tool in nginx wrk curl sqlite3 md5sum python3 openssl ss; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool: bash bench/install-bench-deps.sh" >&2
    exit 1
  fi
done

summary="$(mktemp)"
figures="$(mktemp)"
log="$(mktemp)"
trap 'rm -f "$summary" "$figures" "$log"' EXIT
start_load=$(cut -d' ' -f1-3 /proc/loadavg)
for bench in $benches; do
  echo "== $bench"
  case "$bench" in
    scan) bash bench/scan_bench.sh "$BUILD" 2>&1 | tee "$log" ;;
    registry_3) LEVELS=3 bash bench/registry.sh 2>&1 | tee "$log" ;;
    *) bash "bench/$bench.sh" 2>&1 | tee "$log" ;;
  esac
  status=${PIPESTATUS[0]}
  if [ "$bench" = scan ]; then sed -i 's/^ratio: /ratio scan: /' "$log"; fi
  if [ "$status" -ne 0 ]; then
    echo "$bench|FAILED (exit $status)||" >>"$summary"
    continue
  fi
  sed -n 's/^\(ratio\|value\) \([^:]*\): \([0-9.]*\) (\(.*\))$/\2|\3|\4/p' "$log" >>"$summary"
  sed -n 's/^figures \([^:]*\): \(.*\) | \(.*\)$/\1|\2|\3/p' "$log" >>"$figures"
done

echo
echo "== summary (ended $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load average $start_load at start, $(cut -d' ' -f1-3 /proc/loadavg) at end)"
# Goals read "goal <= X", "goal >= X", "goal < X", "goal > X" or "goal A-B".
awk -F'|' '
  FILENAME == ARGV[1] { service[$1] = $2; reference[$1] = $3; next }
  FNR == 1 { printf "| %s | %s | %s | %s | %s | %s |\n|---|---|---|---|---|---|\n", "benchmark", "service", "reference", "figure", "goal", "verdict" }
  {
    verdict = ""
    if (match($3, /goal [0-9.]+-[0-9.]+/)) {
      split(substr($3, RSTART + 5, RLENGTH - 5), g, "-")
      verdict = ($2 + 0 >= g[1] + 0 && $2 + 0 <= g[2] + 0) ? "met" : "MISSED"
    } else if (match($3, /goal (<=|>=|<|>) [0-9.]+/)) {
      split(substr($3, RSTART, RLENGTH), g, " ")
      v = $2 + 0; x = g[3] + 0
      ok = (g[2] == "<=") ? v <= x : (g[2] == ">=") ? v >= x : (g[2] == "<") ? v < x : v > x
      verdict = ok ? "met" : "MISSED"
    }
    printf "| %s | %s | %s | %s | %s | %s |\n", $1, service[$1], reference[$1], $2, $3, verdict
  }' "$figures" "$summary"
