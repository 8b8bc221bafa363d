#!/usr/bin/env bash
# Runs every benchmark in turn and prints a summary table of their ratios
# against the reference tools (each script's own output is shown as it runs).
# A benchmark that fails is marked as such in the table; the others still run.
#
#   bash bench/run_all.sh [BUILD_DIR]   (default: build)
#
# Builds the service and the bench binaries in BUILD_DIR first when needed;
# the reference tools come from bench/install-bench-deps.sh.
set -uo pipefail
cd "$(dirname "$0")/.."
export BUILD="${1:-${BUILD:-build}}"
if [ ! -d "$BUILD" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release || exit 1
fi
cmake --build "$BUILD" --target discshelf scan_bench md5_bench || exit 1
for tool in nginx wrk curl sqlite3 md5sum python3 openssl; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool: bash bench/install-bench-deps.sh" >&2
    exit 1
  fi
done

summary="$(mktemp)"
log="$(mktemp)"
trap 'rm -f "$summary" "$log"' EXIT
for bench in scan add_copy download md5 listing small_json registry memory pipeline reindex tiny_chunks; do
  echo "== $bench"
  if [ "$bench" = scan ]; then
    bash bench/scan_bench.sh "$BUILD" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    out=$(sed 's/^ratio: /ratio scan: /' "$log")
  else
    bash "bench/$bench.sh" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    out=$(cat "$log")
  fi
  if [ "$status" -ne 0 ]; then
    echo "$bench|FAILED (exit $status)||" >>"$summary"
    continue
  fi
  echo "$out" | sed -n 's/^ratio \([^:]*\): \([0-9.]*\) (\(.*\))$/\1|\2|\3/p' >>"$summary"
done

echo
echo "== summary (ratios against the reference tools of the same run)"
awk -F'|' '
  BEGIN { printf "%-26s %8s  %-6s %s\n", "benchmark", "ratio", "goal", "note" }
  {
    verdict = ""
    if (match($3, /goal (<=|>=) [0-9.]+/)) {
      split(substr($3, RSTART, RLENGTH), g, " ")
      ok = (g[2] == "<=") ? ($2 + 0 <= g[3] + 0) : ($2 + 0 >= g[3] + 0)
      verdict = ok ? "met" : "MISSED"
    }
    printf "%-26s %8s  %-6s %s\n", $1, $2, verdict, $3
  }' "$summary"
