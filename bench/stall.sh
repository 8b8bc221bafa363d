#!/usr/bin/env bash
# Slow and stalled downloads beside normal requests. The service and nginx
# (one worker per CPU, serving the same bytes: the GET /repos reply at three
# repositories as a file, and a hard link to the same image) are measured in
# turn under the same load, from bench/http_load.py hold:
#   - SLOW (default 200) clients downloading the image at RATE bytes/s each
#     (default 102400) and STALLED (default 200) clients that sent their
#     download request and read nothing, all connected before measuring;
#   - meanwhile a GET /repos on a new connection every PROBE_INTERVAL s
#     (default 0.1) for PROBE_SECONDS (default 20), each allowed
#     PROBE_TIMEOUT s (default 60; one that takes longer counts as that
#     long): its p99 latency (goal < 50 ms);
#   - and one whole download of the image (BIG_MIB MiB, default 1024) at
#     full speed (curl, BIG_TIMEOUT s at most, default 120), twice in turn:
#     the faster one's speed over the speed on the idle server just before,
#     also the best of 2 (goal >= 0.80; a download cut short counts instead).
# The load ends when the probes and the download have ended.
#
#   BUILD=build bash bench/stall.sh   (needs nginx: bench/install-bench-deps.sh)
source "$(dirname "$0")/lib.sh"
SLOW="${SLOW:-200}"
STALLED="${STALLED:-200}"
RATE="${RATE:-102400}"
PROBE_INTERVAL="${PROBE_INTERVAL:-0.1}"
PROBE_SECONDS="${PROBE_SECONDS:-20}"
PROBE_TIMEOUT="${PROBE_TIMEOUT:-60}"
BIG_MIB="${BIG_MIB:-1024}"
BIG_TIMEOUT="${BIG_TIMEOUT:-120}"

print_machine
make_shared_file disc.iso "$BIG_MIB"
start_service
add_internal_repos games systems
id=$(add_record 1 disc.iso)
wait_pipeline 1
curl -s "$service_url/repos" >"$work/www/repos.json"
NGINX_WORKERS="$(nproc)" start_nginx "$work/www"
cat "$home/disc.iso" >/dev/null

# The JSON result of the load on the server whose image is $1 and whose
# listing is $2.
under_load() {
  python3 bench/http_load.py hold --url "$1" --slow "$SLOW" --rate "$RATE" --stalled "$STALLED" \
    --seconds "$PROBE_SECONDS" --probe "$2" --probe-interval "$PROBE_INTERVAL" \
    --probe-seconds "$PROBE_SECONDS" --probe-timeout "$PROBE_TIMEOUT" \
    --big "$1" --big-timeout "$BIG_TIMEOUT" --big-runs 2 | tail -n 1
}

service_file="$service_url/repos/1/repoisos/$id/download"
nginx_file="$nginx_url/disc.iso"
nginx_idle=$(RUNS=2 best_speed "$nginx_file")
nginx_load=$(under_load "$nginx_file" "$nginx_url/repos.json")
echo "nginx: $nginx_load"
service_idle=$(RUNS=2 best_speed "$service_file")
service_load=$(under_load "$service_file" "$service_url/repos")
echo "service: $service_load"

# "p99 ms, probes timed out of probes, big-download speed over idle, MiB/s under load, big bytes" of $1 with idle speed $2.
figures() {
  python3 - "$1" "$2" "$size" <<'PY'
import json, sys
r, idle, size = json.loads(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
big = r["big"]
# A download that did not complete counts at the speed it had when cut.
print(r["p99_ms"], f'{r["probes_timed_out"]}/{r["probes"]}', "%.2f" % (big["bytes_per_s"] / idle),
      "%.0f" % (big["bytes_per_s"] / 1048576),
      "complete" if big["bytes"] == size else f'only {big["bytes"]} of {size} bytes in {big["seconds"]:.0f} s')
PY
}
read -r n_p99 n_out n_ratio n_mib n_done <<<"$(figures "$nginx_load" "$nginx_idle")"
read -r s_p99 s_out s_ratio s_mib s_done <<<"$(figures "$service_load" "$service_idle")"
echo "load $(cut -d' ' -f1 /proc/loadavg) at end"
report value stall_repos_p99_ms "$s_p99" "goal < 50" \
  "p99 $s_p99 ms ($s_out probes over ${PROBE_TIMEOUT}s)" "p99 $n_p99 ms ($n_out over ${PROBE_TIMEOUT}s)"
report value stall_big_download "$s_ratio" "goal >= 0.80; under load over idle" \
  "$s_mib MiB/s, $(awk -v b="$service_idle" 'BEGIN { printf "%.0f", b / 1048576 }') idle, $s_done" \
  "$n_ratio: $n_mib MiB/s, $(awk -v b="$nginx_idle" 'BEGIN { printf "%.0f", b / 1048576 }') idle, $n_done"
