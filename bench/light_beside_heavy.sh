#!/usr/bin/env bash
# A light route beside bursts of heavy work. GET /repos (three repositories)
# is probed on a new connection every PROBE_INTERVAL s (default 0.05) for
# PROBE_SECONDS s (default 15) by bench/http_load.py, in four phases of one
# run on one service:
#   - at rest;
#   - beside LISTERS (default 256) wrk connections listing a home folder of
#     ENTRIES (default 1,500) ISO files back to back (GET /files?dir=...);
#   - beside REINDEXERS (default 32) wrk connections re-indexing a
#     repository of FILES (default 2,000) ISO files back to back (POST
#     /repos/:id/normalize, each starting its pipeline);
#   - beside both at once.
# For each: the probe's p50 and p99 (a probe that takes longer than
# PROBE_TIMEOUT s, default 60, counts as that long) and how many heavy
# requests wrk completed. Goal: p99 < 50 ms beside each burst; the figure at
# rest is the reference.
#
#   BUILD=build bash bench/light_beside_heavy.sh   (needs wrk: bench/install-bench-deps.sh)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/repo_lib.sh"
LISTERS="${LISTERS:-256}"
ENTRIES="${ENTRIES:-1500}"
REINDEXERS="${REINDEXERS:-32}"
FILES="${FILES:-2000}"
PROBE_INTERVAL="${PROBE_INTERVAL:-0.05}"
PROBE_SECONDS="${PROBE_SECONDS:-15}"
PROBE_TIMEOUT="${PROBE_TIMEOUT:-60}"

print_machine
start_service
add_internal_repos games systems music
mkdir -p "$home/big"
(cd "$home/big" && seq -f 'f%06g.iso' 0 $((ENTRIES - 1)) | xargs touch)
make_tree "$home/shelf" "$FILES"
repo=$(create_repo shelf)
reindex "$repo" >/dev/null
list_url="$service_url/files?dir=big"
reindex_url="$service_url/repos/$repo/normalize"
probe_url="$service_url/repos"
case "$(curl -s "$list_url" | head -c 1)" in "[") ;; *) echo "listing failed" >&2; exit 1 ;; esac

# The probe's JSON result while the burst named $1 runs ("rest", "listings",
# "reindexes" or "both"); the heavy requests wrk completed go to
# $work/$1.wrk.
phase() {
  local name="$1" pids=() seconds=$((${PROBE_SECONDS%.*} + 4))
  case "$name" in listings | both)
    wrk -t4 -c"$LISTERS" -d"${seconds}s" --timeout "${PROBE_TIMEOUT}s" "$list_url" >"$work/$name.list.wrk" &
    pids+=($!) ;;
  esac
  case "$name" in reindexes | both)
    wrk -t2 -c"$REINDEXERS" -d"${seconds}s" --timeout "${PROBE_TIMEOUT}s" -s bench/post.lua \
      "$reindex_url" >"$work/$name.reindex.wrk" &
    pids+=($!) ;;
  esac
  [ "$name" = rest ] || sleep 2
  python3 bench/http_load.py hold --url "$probe_url" --settle 0 --seconds "$PROBE_SECONDS" \
    --probe "$probe_url" --probe-interval "$PROBE_INTERVAL" --probe-seconds "$PROBE_SECONDS" \
    --probe-timeout "$PROBE_TIMEOUT" | tail -n 1
  local pid
  for pid in "${pids[@]}"; do wait "$pid"; done
}

# "requests completed" of the wrk output $1, "-" when there is none.
completed() {
  [ -f "$1" ] || { echo "-"; return; }
  awk '/requests in/ { print $1 }' "$1"
}

rest=$(phase rest)
echo "rest: $rest"
read -r rest_p50 rest_p99 <<<"$(python3 -c 'import json, sys; r = json.loads(sys.argv[1]); print(r["p50_ms"], r["p99_ms"])' "$rest")"
for name in listings reindexes both; do
  result=$(phase "$name")
  echo "$name: $result"
  read -r p50 p99 out probes <<<"$(python3 -c '
import json, sys
r = json.loads(sys.argv[1])
print(r["p50_ms"], r["p99_ms"], r["probes_timed_out"], r["probes"])' "$result")"
  heavy="$(completed "$work/$name.list.wrk") listings, $(completed "$work/$name.reindex.wrk") re-indexes"
  report value "light_beside_${name}_p99_ms" "$p99" "goal < 50" \
    "p50 $p50 ms, p99 $p99 ms ($out of $probes past ${PROBE_TIMEOUT}s); $heavy" \
    "at rest: p50 $rest_p50 ms, p99 $rest_p99 ms"
done
echo "load $(cut -d' ' -f1 /proc/loadavg) at end"
